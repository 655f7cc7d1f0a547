# Robust location of samples, for the robust one-way fits: Huber's proposal 2
# (location and scale jointly) and the biweight MM-estimate of
# robustbase::lmrob(y ~ 1), of many samples at once (huber_cells(),
# mm_cells(); each sample is one cell). Internal: each gives a `status` that the caller
# turns into its own message naming the group.
#
# Both work on the data less their median (exact for the values near it, so
# that a large common offset costs no precision in the residuals), divided by
# a power of two near the largest of these (exact, and both estimates are
# equivariant), so that no square overflows or underflows; the location is the
# median plus the location of the centred data, scaled back.

# --- Samples as cells -----------------------------------------------------------

# A "cell" is one sample (one group of one response column). The
# observations are held cell by cell, `x` with `cell[i]` the cell of x[i]
# (nondecreasing, each cell's observations in their row order) and `ncell`
# cells. Every quantity of a cell comes from that cell's observations alone:
# its sums from cell_sums() (the native group sums, which add each cell's
# terms in ascending order from +0) or row_sums(), its medians from one
# order() of (cell, value), its iteration frozen once it has stopped, and a
# cell that needs an unusual path takes it on its own data. So a cell's
# numbers are the same bits whichever cells are fitted with it.

cell_sums <- function(x, cell, ncell) .Call(C_sumweight, x, cell, ncell)

# The sum of each row of a double matrix by the same group sums, each row's
# terms added in column order; `rc` are the row numbers of the elements,
# row_codes(X), made once for matrices of one shape.
row_sums <- function(X, rc) .Call(C_sumweight, X, rc, nrow(X))
row_codes <- function(X) rep.int(seq_len(nrow(X)), ncol(X))

# The first index of each cell in x (cells of size 0 get the next one).
cell_first <- function(sizes) cumsum(sizes) - sizes + 1L

# The median of each cell from its values sorted within cells: the middle
# value, or the mean of the middle two (halved separately where their sum
# overflows).
cell_middle <- function(sorted, first, sizes) {
  a <- sorted[first + (sizes - 1L) %/% 2L]
  b <- sorted[first + sizes %/% 2L]
  mid <- (a + b) / 2
  halves <- !is.finite(mid)
  mid[halves] <- a[halves] / 2 + b[halves] / 2
  mid[sizes %% 2L == 1L] <- a[sizes %% 2L == 1L]
  mid
}

cell_medians <- function(x, cell, first, sizes) {
  cell_middle(x[order(cell, x, method = "radix")], first, sizes)
}

# The observations of the cells with `keep`, renumbered 1..sum(keep) in their
# order; `map` gives the old number of each new cell.
cell_subset <- function(x, cell, keep) {
  at <- keep[cell]
  renumber <- cumsum(keep)
  list(x = x[at], cell = renumber[cell[at]], map = which(keep), ncell = sum(keep))
}

# The layout of robust_locations(): the columns of Y cut into the groups
# given by `codes` (1..K), cell codes[i] + K (j - 1) for Y[i, j], each cell's
# rows in ascending order.
matrix_cells <- function(Y, codes, K) {
  o <- order(codes, method = "radix")                   # stable: rows ascending in a group
  p <- ncol(Y)
  list(x = as.vector(Y[o, , drop = FALSE]),
       cell = rep.int(codes[o], p) + rep(K * (seq_len(p) - 1L), each = length(o)),
       ncell = K * p)
}

# --- Huber's proposal 2 --------------------------------------------------------

# Huber's proposal-2 location and scale of y: the joint solution (mu, s) of
#   sum_i psi_k((y_i - mu) / s) = 0,  sum_i psi_k((y_i - mu) / s)^2 = (n - 1) beta_H(k),
# the estimates of MASS::hubers(y, k), starting from the median and mad().
#
# Once it is known which observations are clipped (above mu + k s, below
# mu - k s) and which are inside, the two equations are solved in closed form:
# with I the n_I observations inside, d the number above less the number below
# and m the number clipped,
#   mu = mean(y_I) + k s d / n_I,
#   s^2 = SS_I / ((n - 1) beta_H - m k^2 - k^2 d^2 / n_I),
# SS_I the sum of squares of y_I about their mean. Each iteration classifies
# the observations at the current (mu, s) and solves; the result is exact as
# soon as the classification repeats, usually after one to three iterations.
# Where no solution exists for the classification (everything clipped, a
# nonpositive denominator, no spread inside) the clipped observations nearest
# the location are moved inside until it has one. Should half of `maxit` pass
# without convergence, the iteration takes instead one Huber-weighted mean and
# one proposal-2 scale step (the update of huber_scale_step()), which move
# towards the same fixed point from anywhere.
#
# `converged` is TRUE only when both equations hold at the returned values:
# |sum psi| / n <= tol and |sum psi^2 / ((n - 1) beta_H) - 1| <= tol.
# Per cell: location, scale, variance, iterations, converged, residuals and
# status: variance = s^2 kappa / n, kappa the variance factor of
# m_variance_factor(residuals, 1, s, k, "huber"); residuals = y - location;
# status one of
#   "ok", "not converged" (the last values, converged FALSE),
#   "fewer than 2 observations", "not finite" (a missing or infinite value),
#   "median absolute deviation 0" (no start; MASS::hubers returns s = 0),
#   "no solution with a positive scale" (see huber_cells(); scale 0);
# in the last four, location is the median (NA if undefined), scale mad()
# (or 0), variance NA and iterations 0.
#
# Huber's proposal 2 in every cell of (x, cell, ncell) at once: per-cell
# vectors location, scale, variance, iterations, converged and status as
# above, and the residuals of x when asked. Each cell is centred
# at its median and scaled by a power of two (see the top of this file).
#
# The estimate has scale 0 when many observations are tied at the median and
# k is small. It minimises the convex
#   Q(mu, s) = sum_i s rho_k((z_i - mu) / s) + s (n - 1) beta_H / 2
# over s >= 0 (z the centred data, rho_k Huber's rho; the estimating
# equations are the conditions of a stationary point), which at s = 0 is
# k sum_i |z_i - mu|, smallest at the median. With h observations tied there
# and d more above than below, the smallest slope of Q into s > 0 from (0, 0)
# is
#   (n - 1) beta_H / 2 - k^2 (n - h + d^2 / h) / 2;
# when it is not negative the minimum is at s = 0 and no solution with a
# positive scale exists. Without a tie at the median the slope is negative.
#
# Samples that cannot be fitted get their results from huber_failure();
# the classifications without a closed-form solution go to
# huber_nearest_solution(), one cell at a time.
huber_cells <- function(x, cell, ncell, k, ctl, residuals = FALSE) {
  sizes <- tabulate(cell, ncell)
  status <- rep.int("ok", ncell)
  status[tabulate(cell[!is.finite(x)], ncell) > 0L] <- "not finite"
  status[sizes < 2L] <- "fewer than 2 observations"
  out <- list(location = rep(NA_real_, ncell), scale = rep(NA_real_, ncell),
              variance = rep(NA_real_, ncell), iterations = integer(ncell),
              converged = logical(ncell), status = status)
  res <- if (residuals) rep(NA_real_, length(x))

  # centre and scale every cell that has finite data
  live <- status == "ok"
  L <- cell_subset(x, cell, live)
  nL <- sizes[L$map]
  firstL <- cell_first(nL)
  med <- cell_medians(L$x, L$cell, firstL, nL)
  z <- L$x - med[L$cell]
  az <- abs(z)
  o <- order(L$cell, az, method = "radix")
  top <- az[o][firstL + nL - 1L]
  status[L$map[!(cell_middle(az[o], firstL, nL) > 0)]] <- "median absolute deviation 0"
  unit <- power_of_two_below(top)
  z <- z / unit[L$cell]
  target <- (nL - 1L) * huber_beta(k)
  h <- tabulate(L$cell[z == 0], L$ncell)
  d0 <- tabulate(L$cell[z > 0], L$ncell) - tabulate(L$cell[z < 0], L$ncell)
  vanishes <- h > 0L & target >= k * k * (nL - h + as.double(d0) * d0 / h)
  status[L$map[vanishes & status[L$map] == "ok"]] <- "no solution with a positive scale"
  s0 <- 1.4826 * cell_middle(abs(z)[o], firstL, nL)   # mad(z, center = 0)

  fit <- status[L$map] == "ok"
  F <- cell_subset(z, L$cell, fit)
  est <- huber_iterate(F$x, F$cell, F$ncell, s0[fit], nL[fit], target[fit], k, ctl)
  kappa <- huber_variance_factor(F$x - est$mu[F$cell], F$cell, F$ncell, est$s, nL[fit], k)
  at <- L$map[fit]
  s <- est$s * unit[fit]
  out$location[at] <- med[fit] + est$mu * unit[fit]
  out$scale[at] <- s
  out$variance[at] <- s * s * kappa / nL[fit]
  out$iterations[at] <- est$iterations
  out$converged[at] <- est$converged
  status[at] <- ifelse(est$converged, "ok", "not converged")
  if (residuals) {
    res[cell %in% at] <- (F$x - est$mu[F$cell]) * unit[fit][F$cell]
  }

  for (e in which(status != "ok" & status != "not converged")) {
    rows <- cell == e
    f <- huber_failure(x[rows], status[e], scale = if (status[e] == "no solution with a positive scale") 0)
    out$location[e] <- f$location
    out$scale[e] <- f$scale
    if (residuals) res[rows] <- f$residuals
  }
  out$status <- status
  if (residuals) out$residuals <- res
  out
}

# The proposal-2 iteration in every cell of the centred data (z, cell, ncell)
# from (0, s0), with n observations and target (n - 1) beta_H per cell:
# list(mu, s, iterations, converged). Cells that have stopped (converged, or
# a value not finite, or maxit iterations) are dropped from the work, so each
# takes exactly the steps it would alone.
huber_iterate <- function(z, cell, ncell, s0, n, target, k, ctl) {
  mu <- numeric(ncell)
  s <- s0
  it <- integer(ncell)
  converged <- logical(ncell)
  solves_max <- (ctl$maxit + 1L) %/% 2L
  A <- list(x = z, cell = cell, map = seq_len(ncell), ncell = ncell)
  while (A$ncell > 0L) {
    a <- A$map
    it[a] <- it[a] + 1L
    r <- A$x - mu[a][A$cell]
    solve <- it[a] <= solves_max
    new <- huber_closed_form(A$x, r, A$cell, A$ncell, s[a], n[a], target[a], k)
    search <- solve & !new$ok
    if (any(search)) {
      B <- cell_subset(A$x, A$cell, search)
      j <- a[search]
      alt <- huber_nearest_solutions(B$x, B$x - mu[j][B$cell], B$cell, B$ncell, s[j], n[j],
                                     target[j], k)
      new$mu[search] <- alt$mu
      new$s[search] <- alt$s
      new$ok[search] <- alt$ok
    }
    step <- !(solve & new$ok)
    if (any(step)) {
      B <- cell_subset(A$x, A$cell, step)
      alt <- huber_fallback_step(B$x, B$x - mu[a[step]][B$cell], B$cell, B$ncell, s[a[step]],
                                 n[a[step]], k)
      new$mu[step] <- alt$mu
      new$s[step] <- alt$s
    }
    mu[a] <- new$mu
    s[a] <- new$s
    broken <- !is.finite(new$mu) | !(new$s > 0) | !is.finite(new$s)
    x <- pmin(pmax((A$x - new$mu[A$cell]) / new$s[A$cell], -k), k)
    holds <- !broken & abs(cell_sums(x, A$cell, A$ncell)) / n[a] <= ctl$tol &
      abs(cell_sums(x * x, A$cell, A$ncell) / target[a] - 1) <= ctl$tol
    holds[is.na(holds)] <- FALSE
    converged[a] <- holds
    going <- !broken & !holds & it[a] < ctl$maxit
    if (!all(going)) {
      A <- cell_subset(A$x, A$cell, going)
      A$map <- a[A$map]
    }
  }
  list(mu = mu, s = s, iterations = it, converged = converged)
}

# The closed-form solution of the proposal-2 equations in each cell for the
# classification of its residuals r = z - mu at its scale s, or, where a
# clipped mask is given, for that classification (clipped: |r| > s k).
# list(mu, s, ok): ok FALSE where the classification has no solution (no
# observation inside, a nonpositive denominator or no spread inside).
huber_closed_form <- function(z, r, cell, ncell, s, n, target, k,
                              clipped = abs(r) > (s * k)[cell]) {
  inside <- !clipped
  n_in <- tabulate(cell[inside], ncell)
  d <- tabulate(cell[clipped & r > 0], ncell) - tabulate(cell[clipped & !(r > 0)], ncell)
  zi <- z[inside]
  ci <- cell[inside]
  centre <- cell_sums(zi, ci, ncell) / n_in
  ss <- cell_sums((zi - centre[ci])^2, ci, ncell)
  den <- target - (n - n_in) * k * k - k * k * d * d / n_in
  ok <- n_in > 0L & den > 0 & ss > 0
  q <- ss / den
  q[!ok] <- NA_real_
  s_new <- sqrt(q)
  list(mu = centre + k * s_new * d / n_in, s = s_new, ok = ok)
}

# Cells whose classification has no closed-form solution: the clipped
# observations nearest the current location are counted inside, one at a
# time, until the classification has one; with all inside there is one
# whenever the data have any spread. Nearest means smallest |r|, ties in row
# order. list(mu, s, ok): ok FALSE where none is found.
huber_nearest_solutions <- function(z, r, cell, ncell, s, n, target, k) {
  clipped <- abs(r) > (s * k)[cell]
  # each clipped observation's rank by |r| among its cell's clipped ones
  o <- order(cell, !clipped, abs(r), method = "radix")
  rank <- integer(length(r))
  rank[o] <- seq_along(o) - cell_first(tabulate(cell, ncell))[cell[o]] + 1L
  mu <- s_new <- rep(NA_real_, ncell)
  ok <- logical(ncell)
  A <- list(x = z, cell = cell, map = seq_len(ncell), ncell = ncell)
  ra <- r
  ranka <- rank
  clippeda <- clipped
  moved <- 0L
  while (A$ncell > 0L) {
    moved <- moved + 1L
    a <- A$map
    f <- huber_closed_form(A$x, ra, A$cell, A$ncell, s[a], n[a], target[a], k,
                           clippeda & ranka > moved)
    mu[a] <- f$mu
    s_new[a] <- f$s
    ok[a] <- f$ok
    # a cell with nothing left to move has no solution
    going <- !f$ok & tabulate(A$cell[clippeda & ranka > moved], A$ncell) > 0L
    if (!all(going)) {
      at <- going[A$cell]
      ra <- ra[at]
      ranka <- ranka[at]
      clippeda <- clippeda[at]
      A <- cell_subset(A$x, A$cell, going)
      A$map <- a[A$map]
    }
  }
  list(mu = mu, s = s_new, ok = ok)
}

# One Huber-weighted mean and one proposal-2 scale step in each cell, from
# the residuals r = z - mu at the scale s: list(mu, s).
huber_fallback_step <- function(z, r, cell, ncell, s, n, k) {
  sc <- s[cell]
  w <- rep.int(1, length(r))
  out <- abs(r) > sc * k
  w[out] <- k / abs(r[out] / sc[out])
  mu <- cell_sums(w * z, cell, ncell) / cell_sums(w, cell, ncell)
  v <- pmin(pmax(z - mu[cell], sc * (-k)), sc * k)
  list(mu = mu, s = sqrt(cell_sums(v * v, cell, ncell) / ((n - 1L) * huber_beta(k))))
}

# The variance factor of m_variance_factor(r, 1, s, k, "huber") in each cell:
# K^2 sum psi^2 / ((n - 1) d^2), d the share of residuals inside
# (|r / s| <= k), K = 1 + (1 / n) (S / (n d^2)), S = sum_i (psi'_i - d)^2.
huber_variance_factor <- function(r, cell, ncell, s, n, k) {
  sc <- s[cell]
  x <- r / sc
  out <- abs(x) > k
  dpsi <- as.double(!out)
  psi2 <- (r * r) / (sc * sc)
  psi2[out] <- k * k
  d <- cell_sums(dpsi, cell, ncell) / n
  e <- cell_sums(psi2, cell, ncell) / ((n - 1L) * d * d)
  S <- cell_sums((dpsi - d[cell])^2, cell, ncell)
  K <- 1 + (1 / n) * (S / (n * d * d))
  K * K * e
}

# --- Biweight MM-location -------------------------------------------------------

# The MM-estimate of location of robustbase::lmrob(y ~ 1) at its defaults, with
# its standard error sqrt(vcov()):
# 1. the S-estimate: the location mu_S minimising the biweight M-scale s(mu)
#    of y - mu, where s solves sum_i rho((y_i - mu) / (c_chi s)) = (n - 1) b
#    (rho the biweight's, 1 beyond the cut-off; lmrob divides by n - p);
# 2. the M-estimate of location with the biweight psi at the fixed scale
#    s_S = s(mu_S): the root of sum_i psi((y_i - mu) / s_S) = 0, c = c_psi,
#    reached by reweighted means from mu_S (a redescending psi can have
#    several roots; lmrob takes the one this iteration reaches);
# 3. the standard error of lmrob's default covariance for MM estimates
#    (robustbase's .vcov.avar1) for one parameter (see mm_se_cells()).
# lmrob's default tuning.chi is 1.54764 with b = 0.5 exactly (b is not the
# consistency constant E rho(Z / 1.54764) = 0.5000013); both are kept here.
#
# The S-estimate is found deterministically (s_cells()): every distinct
# observation is a start (in larger samples 100 of them, evenly spaced in
# order, and the most frequent value); all starts are refined together by the
# reweighted means of the S-estimate (weights (1 - u^2)^2 at
# u = (y - mu) / (c_chi s(mu)), s(mu) solved anew at each step, each step
# lowering s), each until its step is below 1e-3 of its scale, where it has
# found its basin; Newton steps then finish the ones whose scale is within
# 1e-5 of the smallest, and the lowest is taken. s(mu) is solved by
# mscale_cells() rather than biweight_scale_step(), whose equation has
# (n - p) E rho(Z / c) on the right, not (n - 1) b. lmrob starts from single
# observations drawn at random (500 draws, which for n <= 50 miss a given
# observation with probability under 1e-4), takes one such step from each,
# and refines only the two best: on samples whose s(mu) has two or more local
# minima of nearly equal depth (two clusters of similar size) it can end in a
# different one, and its choice there depends on the random draws.
#
# `converged` is TRUE only when the S-scale solves its equation at mu_S
# (relative residual <= tol) and the M-location's equation holds at the
# return, |sum_i psi((y_i - mu) / s_S)| / n <= tol.
# Per cell: location, scale (s_S), se, s_location (mu_S), iterations (of
# the M-step), s_iterations (of the S refinement), converged, residuals
# (y - location) and status: status "ok", "not converged", "fewer than 2
# observations", "not finite", or "S-scale 0" (at least n - (n - 1) b
# observations equal: location is that value, scale 0, se NA, no iterations).
#
# The biweight MM-location in every cell of (x, cell, ncell) at once: per-cell
# vectors as above (residuals of x when asked), at lmrob's
# default tuning unless given. Each cell is centred at its median and scaled
# by a power of two as in huber_cells(). The S-step takes the cells in chunks
# of about `chunk` residuals over all starts, which bounds its memory; a
# cell's numbers do not depend on its chunk.
mm_cells <- function(x, cell, ncell, ctl, c_psi = mm_tuning[["c_psi"]], c_chi = mm_tuning[["c_chi"]],
                     b = mm_tuning[["b"]],
                     residuals = FALSE, chunk = 2^16) {
  sizes <- tabulate(cell, ncell)
  status <- rep.int("ok", ncell)
  status[tabulate(cell[!is.finite(x)], ncell) > 0L] <- "not finite"
  status[sizes < 2L] <- "fewer than 2 observations"
  out <- list(location = rep(NA_real_, ncell), scale = rep(NA_real_, ncell), se = rep(NA_real_, ncell),
              s_location = rep(NA_real_, ncell), iterations = integer(ncell),
              s_iterations = integer(ncell), converged = logical(ncell))
  res <- if (residuals) rep(NA_real_, length(x))
  exact <- rep(NA_real_, ncell)                 # the location of an exact fit

  live <- status == "ok"
  L <- cell_subset(x, cell, live)
  nL <- sizes[L$map]
  firstL <- cell_first(nL)
  med <- cell_medians(L$x, L$cell, firstL, nL)
  z <- L$x - med[L$cell]
  o <- order(L$cell, abs(z), method = "radix")
  top <- abs(z)[o][firstL + nL - 1L]
  status[L$map[!(top > 0)]] <- "S-scale 0"
  unit <- power_of_two_below(top)
  z <- z / unit[L$cell]
  s0 <- 1.4826 * cell_middle(abs(z)[o], firstL, nL)      # mad(z, center = 0), or
  flat <- which(s0 == 0)
  s0[flat] <- abs(z)[o][firstL[flat] + nL[flat] - 1L]     # max(abs(z))
  target <- (nL - 1L) * b

  fit <- top > 0
  F <- cell_subset(z, L$cell, fit)
  S <- s_cells(F$x, F$cell, F$ncell, s0[fit], c_chi, target[fit], ctl, chunk)
  fit_at <- which(fit)
  zero <- !is.na(S$scale) & S$scale == 0
  status[L$map[fit_at[zero]]] <- "S-scale 0"
  exact[L$map[fit_at[zero]]] <- med[fit_at[zero]] + S$location[zero] * unit[fit_at[zero]]

  G <- cell_subset(F$x, F$cell, !zero)
  g <- fit_at[!zero]                            # the L-cells fitted to the end
  n <- nL[g]
  s <- S$scale[!zero]
  mu_s <- S$location[!zero]
  M <- m_cells(G$x, G$cell, G$ncell, mu_s, s, c_psi, ctl)
  r <- G$x - M$mu[G$cell]
  r0 <- G$x - mu_s[G$cell]
  se <- mm_se_cells(r, r0, G$cell, G$ncell, s, n, c_psi, c_chi, b)
  holds <- abs(cell_sums(biweight_rho(r0 / (c_chi * s)[G$cell]), G$cell, G$ncell) / ((n - 1L) * b) - 1) <=
    ctl$tol
  converged <- M$converged & S$converged[!zero] & holds
  at <- L$map[g]
  out$location[at] <- med[g] + M$mu * unit[g]
  out$scale[at] <- s * unit[g]
  out$se[at] <- se * unit[g]
  out$s_location[at] <- med[g] + mu_s * unit[g]
  out$iterations[at] <- M$iterations
  out$s_iterations[at] <- S$iterations[!zero]
  out$converged[at] <- converged
  status[at] <- ifelse(converged, "ok", "not converged")
  if (residuals) res[cell %in% at] <- r * unit[g][G$cell]

  for (e in which(status != "ok" & status != "not converged")) {
    rows <- cell == e
    f <- mm_failure(x[rows], status[e], location = if (!is.na(exact[e])) exact[e],
                    scale = if (status[e] == "S-scale 0") 0)
    out$location[e] <- f$location
    out$scale[e] <- f$scale
    out$s_location[e] <- f$s_location
    if (residuals) res[rows] <- f$residuals
  }
  out$status <- status
  if (residuals) out$residuals <- res
  out
}

# The S-estimate of location in every cell of the centred data (z, cell,
# ncell), from the starting scales s0: list(location, scale, iterations,
# converged); scale 0 when the M-scale vanishes at some start (an exact fit;
# the location is the lowest such start). Every start of every cell is a
# "unit" with its own copy of its cell's data: the units of the cells of one
# size n are the rows of a matrix with n columns, taken in blocks of about
# `chunk` elements, which bounds the memory. Each row's arithmetic is its
# own (per-row values recycled down the columns, sums by row_sums(), which
# adds each row's terms in column order), so a cell's numbers do not depend
# on the other cells of its block. See s_block().
s_cells <- function(z, cell, ncell, s0, c, target, ctl, chunk) {
  sizes <- tabulate(cell, ncell)
  first <- cell_first(sizes)
  st <- s_starts(z, cell, ncell, first, sizes)
  starts <- tabulate(st$cell, ncell)
  out <- list(location = rep(NA_real_, ncell), scale = rep(NA_real_, ncell),
              iterations = integer(ncell), converged = logical(ncell))
  for (n in unique(sizes)) {
    same <- which(sizes == n)
    for (blk in split(same, cumsum(as.double(starts[same]) * n) %/% chunk)) {
      inside <- logical(ncell)
      inside[blk] <- TRUE
      u <- which(inside[st$cell])                  # the block's units, by cell and start
      ucell <- match(st$cell[u], blk)
      Z <- matrix(z[outer(first[st$cell[u]], seq_len(n) - 1L, "+")], length(u), n)
      f <- s_block(Z, ucell, length(blk), st$mu[u], s0[blk], c, target[blk], ctl)
      for (nm in names(out)) out[[nm]][blk] <- f[[nm]]
    }
  }
  out
}

# The S-estimate for the cells 1..ncell of one block: row i of Z holds the
# data of cell ucell[i] (rows ordered by cell, then start), mu the starts.
# Reweighted means from every start, each until its step is below 1e-3 of
# its scale, where the start has found its local minimum of s(mu) and s is
# within about 1e-6 of it; a cell stops when all its starts have, at an exact
# fit, or after maxit rounds. Then Newton steps (s_newton_rows()) from the
# starts within 1e-5 of the cell's smallest scale (one of each group within
# 1e-3 of a scale of each other, which are on their way to one minimum), and
# the best of them.
s_block <- function(Z, ucell, ncell, mu, s0, c, target, ctl) {
  m <- nrow(Z)
  tu <- target[ucell]
  s <- mscale_rows(Z - mu, c, tu, s0[ucell])
  it <- integer(ncell)
  moving <- rep.int(TRUE, m)
  running <- rep.int(TRUE, ncell)
  rows <- seq_len(m)                            # the rows of Z still worked on
  Zw <- Z
  rc <- row_codes(Zw)
  repeat {
    running <- running & it < ctl$maxit & tabulate(ucell[which(s == 0)], ncell) == 0L
    act <- moving & running[ucell]
    if (!any(act)) break
    it[running] <- it[running] + 1L
    # drop the rows that have stopped once they are a quarter of the work
    if (sum(act[rows]) < 0.75 * length(rows)) {
      keep <- act[rows]
      Zw <- Zw[keep, , drop = FALSE]
      rows <- rows[keep]
      rc <- row_codes(Zw)
    }
    W <- 1 - ((Zw - mu[rows]) / (c * s[rows]))^2
    W <- W * (W > 0)                            # 1 - u^2 inside, 0 beyond
    W <- W * W
    mu_new <- row_sums(W * Zw, rc) / row_sums(W, rc)
    step <- abs(mu_new - mu[rows]) / s[rows]
    s_new <- mscale_rows(Zw - mu_new, c, tu[rows], s[rows], rc)
    now <- act[rows]
    at <- rows[now]
    mu[at] <- mu_new[now]
    s[at] <- s_new[now]
    moving[at] <- is.na(step[now]) | step[now] > 1e-3
    running <- running & tabulate(ucell[moving], ncell) > 0L
  }

  location <- scale <- rep(NA_real_, ncell)
  conv <- logical(ncell)
  o <- order(ucell, mu, method = "radix")
  # exact fits: the lowest start with scale 0
  z0 <- o[which(s[o] == 0)]
  z0 <- z0[!duplicated(ucell[z0])]
  location[ucell[z0]] <- mu[z0]
  scale[ucell[z0]] <- 0
  conv[ucell[z0]] <- TRUE
  exact <- logical(ncell)
  exact[ucell[z0]] <- TRUE
  # the smallest scale of each cell
  os <- order(ucell, s, method = "radix")
  smin <- rep(NA_real_, ncell)
  smin[ucell[os][!duplicated(ucell[os])]] <- s[os][!duplicated(ucell[os])]
  o <- o[!exact[ucell[o]]]
  if (length(o)) {
    co <- ucell[o]
    no <- length(o)
    o <- o[c(TRUE, co[-1L] != co[-no] | diff(mu[o]) > 1e-3 * s[o][-1L])]
    near <- o[which(s[o] <= smin[ucell[o]] * (1 + 1e-5))]   # by location within a cell
    N <- s_newton_rows(Z[near, , drop = FALSE], mu[near], s[near], c, tu[near], ctl)
    # the lowest scale of each cell, the first by location among equals
    b <- order(ucell[near], N$s, seq_along(near), method = "radix")
    b <- b[!duplicated(ucell[near][b])]
    e <- ucell[near][b]
    location[e] <- N$mu[b]
    scale[e] <- N$s[b]
    it[e] <- it[e] + N$iterations[b]
    conv[e] <- N$converged[b]
  }
  list(location = location, scale = scale, iterations = it, converged = conv)
}

# The starts of the S-estimate in each cell: its distinct values, or, for a
# cell with more than 100, 100 of them evenly spaced in order and its most
# frequent value (the smallest of the most frequent), where an exact fit would
# be. list(mu, cell), ordered by cell and then value.
s_starts <- function(z, cell, ncell, first, sizes) {
  o <- order(cell, z, method = "radix")
  sz <- z[o]
  sc <- cell[o]
  N <- length(sz)
  new <- c(TRUE, sz[-1L] != sz[-N] | sc[-1L] != sc[-N])
  mu <- sz[new]
  uc <- sc[new]
  U <- tabulate(uc, ncell)
  big <- which(U > 100L)
  if (!length(big)) return(list(mu = mu, cell = uc))
  runs <- diff(c(which(new), N + 1L))               # how often each distinct value occurs
  small <- !(U > 100L)[uc]
  extra_mu <- extra_cell <- vector("list", length(big))
  rows <- split(seq_along(uc), uc)[as.character(big)]
  for (i in seq_along(big)) {
    v <- mu[rows[[i]]]
    picked <- v[round(seq(1, length(v), length.out = 100L))]
    extra_mu[[i]] <- sort(unique(c(picked, v[which.max(runs[rows[[i]]])])))
    extra_cell[[i]] <- rep.int(big[i], length(extra_mu[[i]]))
  }
  mu <- c(mu[small], unlist(extra_mu))
  uc <- c(uc[small], unlist(extra_cell))
  o <- order(uc, mu, method = "radix")
  list(mu = mu[o], cell = uc[o])
}

# Solves sum_j rho(R[i, j] / (c s_i)) = target_i for the scale s_i of each
# row of R, from the starting scales s, by Newton's method in x = 1 / s^2, as
# biweight_mscale() does for the columns of a matrix (see there): each row's
# iteration is its own, and stops when it has settled. A row with at most
# target_i nonzero residuals gets s = 0. `rc` are row_codes(R). Returns the
# scales.
mscale_rows <- function(R, c, target, s, rc = row_codes(R), maxit = 100L) {
  n <- ncol(R)
  Aw <- (R / c)^2
  x <- 1 / (s * s)
  x[.rowSums(R != 0, nrow(R), n) <= target] <- Inf
  live <- is.finite(x)
  rows <- which(live)
  if (length(rows) < nrow(R)) {
    Aw <- Aw[rows, , drop = FALSE]
    rc <- row_codes(Aw)
  }
  for (it in seq_len(maxit)) {
    if (!length(rows)) break
    xa <- x[rows]
    om <- 1 - Aw * xa
    om <- om * (om > 0)                         # 1 - u^2 inside, 0 beyond
    om2 <- om * om
    G <- n - row_sums(om2 * om, rc)             # sum of rho = 1 - (1 - u^2)^3
    D <- 3 * row_sums(Aw * om2, rc)
    x_new <- xa + (target[rows] - G) / D
    back <- is.na(x_new) | x_new <= 0 | (G > target[rows] & D == 0)
    x_new[back] <- xa[back] / 4
    settled <- abs(x_new - xa) <= 1e-13 * xa | x_new == Inf
    now <- live[rows]
    x[rows[now]] <- x_new[now]
    live[rows[now & settled & !is.na(settled)]] <- FALSE
    # drop the settled rows once they are a quarter of the work
    if (sum(live[rows]) < 0.75 * length(rows)) {
      keep <- live[rows]
      Aw <- Aw[keep, , drop = FALSE]
      rows <- rows[keep]
      rc <- row_codes(Aw)
    }
  }
  1 / sqrt(x)
}

# Newton steps for each row of Z (a unit's data) on the condition of a
# minimum of s(mu), h(mu) = sum_i rho'(u_i) = 0 with u_i = (z_i - mu) /
# (c s(mu)), with the derivative of s(mu), -h / (c sum_i u_i rho'(u_i)), in
# dh/dmu; a step that raises s is replaced by a reweighted mean. A row stops
# when its step is at most tol s (then converged) or after maxit steps.
# list(mu, s, iterations, converged).
s_newton_rows <- function(Z, mu, s, c, target, ctl) {
  m <- nrow(Z)
  it <- integer(m)
  converged <- logical(m)
  a <- seq_len(m)
  Za <- Z
  rc <- row_codes(Za)
  while (length(a)) {
    it[a] <- it[a] + 1L
    sa <- s[a]
    u <- (Za - mu[a]) / (c * sa)
    om <- 1 - u * u
    om <- om * (om > 0)
    d1 <- 6 * u * om * om                              # rho'(u), 0 beyond the cut-off
    h <- row_sums(d1, rc)
    ds <- -h / (c * row_sums(u * d1, rc))              # d s / d mu
    dh <- row_sums(6 * om * (1 - 5 * u * u) * (-1 / (c * sa) - u * ds / sa), rc)
    mu_new <- mu[a] - h / dh
    s_new <- rep(NaN, length(a))
    fin <- which(is.finite(mu_new))
    if (length(fin)) {
      s_new[fin] <- mscale_rows(Za[fin, , drop = FALSE] - mu_new[fin], c, target[a][fin], sa[fin])
    }
    up <- which(is.na(s_new) | s_new > sa * (1 + 1e-12))
    if (length(up)) {
      w <- om[up, , drop = FALSE]^2
      ru <- row_codes(w)
      mu_new[up] <- row_sums(w * Za[up, , drop = FALSE], ru) / row_sums(w, ru)
      s_new[up] <- mscale_rows(Za[up, , drop = FALSE] - mu_new[up], c, target[a][up], sa[up])
    }
    step <- abs(mu_new - mu[a]) / sa
    mu[a] <- mu_new
    s[a] <- s_new
    done <- step <= ctl$tol
    done[is.na(done)] <- FALSE
    converged[a] <- done
    going <- !done & it[a] < ctl$maxit
    if (!all(going)) {
      Za <- Za[going, , drop = FALSE]
      a <- a[going]
      rc <- row_codes(Za)
    }
  }
  list(mu = mu, s = s, iterations = it, converged = converged)
}

# The M-estimate of location with the biweight psi at the fixed scale s in
# every cell, from mu: list(mu, iterations, converged). Reweighted means
# (weights (1 - u^2)^2, u = r / (s c), 0 from the cut-off on) until the step
# is small, then Newton steps on sum psi = 0, which keep to the root the
# reweighting approaches. A cell stops when the equation holds to tol, when a
# step is not finite (keeping the last location) or after maxit steps.
m_cells <- function(z, cell, ncell, mu, s, c, ctl) {
  it <- integer(ncell)
  converged <- logical(ncell)
  newton <- logical(ncell)
  a <- seq_len(ncell)
  za <- z
  ca <- cell
  n <- tabulate(cell, ncell)
  while (length(a)) {
    it[a] <- it[a] + 1L
    na <- length(a)
    sa <- s[a]
    r <- za - mu[a][ca]
    bound <- (sa * c)[ca]
    w <- numeric(length(r))
    inside <- bound > abs(r)
    w[inside] <- (1 - (r[inside] / bound[inside])^2)^2
    u2 <- (r / (c * sa)[ca])^2
    dpsi <- (1 - u2) * (1 - 5 * u2)
    dpsi[!(u2 < 1) | !newton[a][ca]] <- 0
    slope <- cell_sums(dpsi, ca, na)                   # sum psi'(r / s), 0 until the Newton steps
    mu_new <- ifelse(slope > 0, mu[a] + sa * cell_sums(r / sa[ca] * w, ca, na) / slope,
                     cell_sums(w * za, ca, na) / cell_sums(w, ca, na))
    fin <- is.finite(mu_new)
    newton[a] <- abs(mu_new - mu[a]) <= 1e-3 * sa
    mu[a][fin] <- mu_new[fin]
    x <- (za - mu[a][ca]) / sa[ca]
    wx <- numeric(length(x))
    inside <- c > abs(x)
    wx[inside] <- (1 - (x[inside] / c)^2)^2
    done <- fin & abs(cell_sums(x * wx, ca, na)) / n[a] <= ctl$tol
    done[is.na(done)] <- FALSE
    converged[a] <- done
    going <- fin & !done & it[a] < ctl$maxit
    if (!all(going)) {
      at <- going[ca]
      za <- za[at]
      ca <- cumsum(going)[ca[at]]
      a <- a[going]
    }
  }
  list(mu = mu, iterations = it, converged = converged)
}

# Standard error of the MM-location in every cell: robustbase's .vcov.avar1
# with one column of ones. With x_i = r_i / s (M-residuals), x0_i = r0_i / s
# (S-residuals), psi and psi' at c_psi, chi = rho and chi' at c_chi:
#   A = s / sum psi'(x),  a = A sum psi'(x) x / mean(chi'(x0) x0),
#   V = (A^2 n sum psi(x)^2 - 2 a A sum psi(x) chi(x0)
#        + a^2 mean(chi(x0)^2 - b^2)) / n,
# the second term lmrob's u2 + u3, the last its u4 (which fixes b at 1/2).
# A negative V gives NaN, as lmrob's repair of a negative variance does (its
# "posdefify" sets the eigenvalue to 0 and rescales by 0 / 0, with a warning).
mm_se_cells <- function(r, r0, cell, ncell, s, n, c_psi, c_chi, b) {
  sc <- s[cell]
  x <- r / sc
  x0 <- r0 / sc
  u2 <- (x / c_psi)^2
  inside <- u2 < 1
  w <- numeric(length(x))                            # (1 - u^2)^2 inside, 0 beyond
  w[c_psi > abs(x)] <- (1 - u2[c_psi > abs(x)])^2
  dpsi <- (1 - u2) * (1 - 5 * u2)
  dpsi[!inside] <- 0
  psi <- x * w
  w0 <- numeric(length(x0))
  w0[c_chi > abs(x0)] <- (1 - (x0[c_chi > abs(x0)] / c_chi)^2)^2
  dchi_x0 <- 6 * x0 * x0 * w0 / (c_chi * c_chi)      # chi'(x0) x0
  chi <- biweight_rho(x0 / c_chi)
  A <- s / cell_sums(dpsi, cell, ncell)
  a <- A * cell_sums(dpsi * x, cell, ncell) / (cell_sums(dchi_x0, cell, ncell) / n)
  V <- (A * A * n * cell_sums(psi * psi, cell, ncell) - 2 * a * A * cell_sums(psi * chi, cell, ncell) +
          a * a * (cell_sums(chi * chi - b * b, cell, ncell) / n)) / n
  se <- rep(NaN, ncell)
  se[V >= 0 & !is.na(V)] <- sqrt(V[V >= 0 & !is.na(V)])
  se
}

# --- shared ------------------------------------------------------------------

# The results for a sample without an estimate, in the fields of a fit: the
# median (NA if undefined) and mad() unless given, no iterations.
huber_failure <- function(y, status, scale = NULL) {
  f <- failed_fit(y, NULL, scale)
  list(location = f$location, scale = f$scale, variance = NA_real_, iterations = 0L,
       converged = FALSE, residuals = f$residuals, status = status)
}

mm_failure <- function(y, status, location = NULL, scale = NULL) {
  f <- failed_fit(y, location, scale)
  list(location = f$location, scale = f$scale, se = NA_real_, s_location = f$location,
       iterations = 0L, s_iterations = 0L, converged = FALSE, residuals = f$residuals,
       status = status)
}

failed_fit <- function(y, location, scale) {
  finite <- length(y) > 0L && all(is.finite(y))
  if (is.null(location)) location <- if (finite) median(y) else NA_real_
  if (is.null(scale)) scale <- if (finite && length(y) > 1L) mad(y) else NA_real_
  list(location = location, scale = scale,
       residuals = keep_names(if (finite) y - location else rep(NA_real_, length(y)), y))
}
