# Robust location of one sample, for the robust one-way fits: Huber's
# proposal 2 (location and scale jointly) and the biweight MM-estimate of
# robustbase::lmrob(y ~ 1). Internal: each returns a list with a `status`
# that the caller turns into its own message naming the group.
#
# Both work on the data less their median (exact for the values near it, so
# that a large common offset costs no precision in the residuals), divided by
# a power of two near the largest of these (exact, and both estimates are
# equivariant), so that no square overflows or underflows; the location is the
# median plus the location of the centred data, scaled back.

# --- Samples as cells -----------------------------------------------------------

# Both estimators fit many samples at once: a "cell" is one sample (one group
# of one response column). The observations are held cell by cell, `x` with
# `cell[i]` the cell of x[i] (nondecreasing, each cell's observations in
# their row order) and `ncell` cells. Every quantity of a cell comes from that
# cell's observations alone: its sums from cell_sums() (the native group sums,
# which add each cell's terms in ascending order from +0), its medians from
# one order() of (cell, value), its iteration frozen once it has stopped. So
# a cell's numbers are the same bits whichever cells are fitted with it, and
# one sample is the one-cell case.

cell_sums <- function(x, cell, ncell) .Call(C_sumweight, x, cell, ncell)

# The first index of each cell in x (cells of size 0 get the next one).
cell_first <- function(sizes) cumsum(sizes) - sizes + 1L

# The median of each cell from v sorted within cells: the middle value, or
# the mean of the middle two (halved separately where their sum overflows).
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
# Returns list(location, scale, variance, iterations, converged, residuals,
# status): variance = s^2 kappa / n, kappa the variance factor of
# m_variance_factor(residuals, 1, s, k, "huber"); residuals = y - location;
# status one of
#   "ok", "not converged" (the last values, converged FALSE),
#   "fewer than 2 observations", "not finite" (a missing or infinite value),
#   "median absolute deviation 0" (no start; MASS::hubers returns s = 0),
#   "no solution with a positive scale" (see huber_cells(); scale 0);
# in the last four, location is the median (NA if undefined), scale mad()
# (or 0), variance NA and iterations 0. The numbers are those of the sample
# as one cell of huber_cells().
huber_location <- function(y, k = 1.5, tol = 1e-10, maxit = 50L) {
  fn <- "huber_location"
  y <- as_real(y, fn, "y")
  k <- positive_scalar(k, fn, "k")
  ctl <- check_control(tol, maxit, fn)
  f <- huber_cells(unname(y), rep.int(1L, length(y)), 1L, k, ctl, residuals = TRUE)
  list(location = f$location, scale = f$scale, variance = f$variance, iterations = f$iterations,
       converged = f$converged, residuals = keep_names(f$residuals, y), status = f$status)
}

# Huber's proposal 2 in every cell of (x, cell, ncell) at once: per-cell
# vectors location, scale, variance, iterations, converged and status as in
# huber_location(), and the residuals of x when asked.
#
# Each cell works on its data less their median (exact for the values near
# it, so that a large common offset costs no precision in the residuals),
# divided by a power of two near the largest of these (exact, and both
# estimates are equivariant), so that no square overflows or underflows; its
# location is the median plus the location of the centred data, scaled back.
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
#    (robustbase's .vcov.avar1) for one parameter (see mm_location_se()).
# lmrob's default tuning.chi is 1.54764 with b = 0.5 exactly (b is not the
# consistency constant E rho(Z / 1.54764) = 0.5000013); both are kept here.
#
# The S-estimate is found deterministically (s_location()): every distinct
# observation is a start (in larger samples 100 of them, evenly spaced in
# order, and the most frequent value); all starts are refined together by the
# reweighted means of the S-estimate (weights (1 - u^2)^2 at
# u = (y - mu) / (c_chi s(mu)), s(mu) solved anew at each step, each step
# lowering s) until each has found its basin; Newton steps then finish the
# ones whose scale is within 1e-5 of the smallest, and the lowest is taken.
# s(mu) is solved by biweight_mscale() rather than biweight_scale_step(),
# whose equation has (n - p) E rho(Z / c) on the right, not (n - 1) b. lmrob starts
# from single observations drawn at random (500 draws, which for n <= 50 miss
# a given observation with probability under 1e-4), takes one such step from
# each, and refines only the two best: on samples whose s(mu) has two or more
# local minima of nearly equal depth (two clusters of similar size) it can
# end in a different one, and its choice there depends on the random draws.
#
# `converged` is TRUE only when the S-scale solves its equation at mu_S
# (relative residual <= tol) and the M-location's equation holds at the
# return, |sum_i psi((y_i - mu) / s_S)| / n <= tol.
# Returns list(location, scale (s_S), se, s_location (mu_S), iterations (of
# the M-step), s_iterations (of the S refinement), converged, residuals
# (y - location), status): status "ok", "not converged", "fewer than 2
# observations", "not finite", or "S-scale 0" (at least n - (n - 1) b
# observations equal: location is that value, scale 0, se NA, no iterations).
mm_location <- function(y, c_psi = 4.685061, c_chi = 1.54764, b = 0.5, tol = 1e-10,
                        maxit = 50L) {
  fn <- "mm_location"
  y <- as_real(y, fn, "y")
  c_psi <- positive_scalar(c_psi, fn, "c_psi")
  c_chi <- positive_scalar(c_chi, fn, "c_chi")
  b <- open_unit_scalar(b, fn, "b")
  ctl <- check_control(tol, maxit, fn)
  n <- length(y)
  status <- location_status(y, need_spread = FALSE)
  if (status != "ok") return(mm_failure(y, status))

  med <- median(y)
  z <- y - med
  unit <- max(abs(z))
  if (unit == 0) return(mm_failure(y, "S-scale 0", scale = 0))
  unit <- power_of_two_below(unit)
  z <- z / unit
  target <- (n - 1L) * b
  S <- s_location(z, c_chi, target, ctl)
  if (S$scale == 0) {
    return(mm_failure(y, "S-scale 0", location = med + S$location * unit, scale = 0))
  }
  s <- S$scale
  M <- m_location(z, S$location, s, c_psi, ctl)
  se <- mm_location_se(z - M$location, z - S$location, s, c_psi, c_chi, b)
  converged <- M$converged && S$converged &&
    abs(biweight_scale_equation(z - S$location, 1L, s, c_chi, b)) <= ctl$tol
  list(location = med + M$location * unit, scale = s * unit, se = se * unit,
       s_location = med + S$location * unit, iterations = M$iterations,
       s_iterations = S$iterations, converged = converged,
       residuals = keep_names((z - M$location) * unit, y),
       status = if (converged) "ok" else "not converged")
}

# The S-estimate of location of z: list(location, scale, iterations,
# converged); scale 0 when the M-scale vanishes at some start (an exact fit).
# Reweighted means from every start, all at once (one column each), until
# each step is below 1e-3 of its scale, where the starts have found their
# local minima of s(mu) and s is within about 1e-6 of it; then Newton steps
# from those within 1e-5 of the smallest scale, and the best of them.
s_location <- function(z, c, target, ctl) {
  n <- length(z)
  mu <- sort(unique(z))
  if (length(mu) > 100L) {
    # and the most frequent value, where an exact fit would be
    runs <- rle(sort(z))
    mu <- unique(c(mu[round(seq(1, length(mu), length.out = 100L))],
                   runs$values[which.max(runs$lengths)]))
  }
  s0 <- mad(z, center = 0)
  if (s0 == 0) s0 <- max(abs(z))
  s <- biweight_mscale(matrix(z, n, length(mu)) - rep(mu, each = n), c, target, rep(s0, length(mu)))
  it <- 0L
  while (it < ctl$maxit && all(s > 0)) {
    it <- it + 1L
    R <- matrix(z, n, length(mu)) - rep(mu, each = n)
    W <- 1 - (R / (c * rep(s, each = n)))^2
    W[W < 0] <- 0
    W <- W * W
    mu_new <- .colSums(W * z, n, length(mu)) / .colSums(W, n, length(mu))
    step <- abs(mu_new - mu) / s
    mu <- mu_new
    s <- biweight_mscale(matrix(z, n, length(mu)) - rep(mu, each = n), c, target, s)
    if (all(step <= 1e-3)) break
    # Starts that have met follow one path from here: keep one of each.
    o <- order(mu)
    keep <- o[c(TRUE, diff(mu[o]) > 1e-9 * s[o][-1L])]
    mu <- mu[keep]
    s <- s[keep]
  }
  if (any(s == 0)) {
    best <- which.max(s == 0)
    return(list(location = mu[best], scale = 0, iterations = it, converged = TRUE))
  }
  # Starts within 1e-3 of a scale of each other are on their way to one minimum.
  o <- order(mu)
  o <- o[c(TRUE, diff(mu[o]) > 1e-3 * s[o][-1L])]
  near <- o[s[o] <= min(s) * (1 + 1e-5)]
  fits <- lapply(near, function(j) s_newton(z, mu[j], s[j], c, target, ctl))
  best <- fits[[which.min(vapply(fits, `[[`, 0, "scale"))]]
  best$iterations <- it + best$iterations
  best
}

# Newton steps on the condition of a minimum of s(mu), h(mu) = sum_i
# rho'(u_i) = 0 with u_i = (z_i - mu) / (c s(mu)), with the derivative of
# s(mu), -h / (c sum_i u_i rho'(u_i)), in dh/dmu; a step that raises s is
# replaced by a reweighted mean. Stops when the step is at most tol s.
s_newton <- function(z, mu, s, c, target, ctl) {
  it <- 0L
  converged <- FALSE
  while (it < ctl$maxit) {
    it <- it + 1L
    u <- (z - mu) / (c * s)
    om <- pmax(1 - u * u, 0)
    d1 <- 6 * u * om * om                             # rho'(u), 0 beyond the cut-off
    ds <- -sum(d1) / (c * sum(u * d1))                # d s / d mu
    dh <- sum(6 * om * (1 - 5 * u * u) * (-1 / (c * s) - u * ds / s))
    mu_new <- mu - sum(d1) / dh
    s_new <- if (is.finite(mu_new)) biweight_mscale(z - mu_new, c, target, s) else NaN
    if (!(s_new <= s * (1 + 1e-12))) {
      w <- om * om
      mu_new <- sum(w * z) / sum(w)
      s_new <- biweight_mscale(z - mu_new, c, target, s)
    }
    step <- abs(mu_new - mu) / s
    mu <- mu_new
    s <- s_new
    if (step <= ctl$tol) {
      converged <- TRUE
      break
    }
  }
  list(location = mu, scale = s, iterations = it, converged = converged)
}

# The M-estimate of location of z with the biweight psi at the fixed scale s,
# from mu: list(location, iterations, converged). Reweighted means (weights
# biweight_weights()) until the step is small, then Newton steps on
# sum psi = 0, which keep to the root the reweighting approaches.
m_location <- function(z, mu, s, c, ctl) {
  n <- length(z)
  it <- 0L
  converged <- FALSE
  newton <- FALSE
  while (it < ctl$maxit) {
    it <- it + 1L
    r <- z - mu
    w <- biweight_weights(r, s, c)
    slope <- 0
    if (newton) {
      u2 <- (r / (c * s))^2
      slope <- sum(ifelse(u2 < 1, (1 - u2) * (1 - 5 * u2), 0))   # sum psi'(r / s)
    }
    mu_new <- if (slope > 0) mu + s * sum(r / s * w) / slope else sum(w * z) / sum(w)
    if (!is.finite(mu_new)) break
    newton <- abs(mu_new - mu) <= 1e-3 * s
    mu <- mu_new
    x <- (z - mu) / s
    if (abs(sum(x * biweight_weights(x, 1, c))) / n <= ctl$tol) {
      converged <- TRUE
      break
    }
  }
  list(location = mu, iterations = it, converged = converged)
}

# Standard error of the MM-location: robustbase's .vcov.avar1 with one
# column of ones. With x_i = r_i / s (M-residuals), x0_i = r0_i / s
# (S-residuals), psi and psi' at c_psi, chi = rho and chi' at c_chi:
#   A = s / sum psi'(x),  a = A sum psi'(x) x / mean(chi'(x0) x0),
#   V = (A^2 n sum psi(x)^2 - 2 a A sum psi(x) chi(x0)
#        + a^2 mean(chi(x0)^2 - b^2)) / n,
# the second term lmrob's u2 + u3, the last its u4 (which fixes b at 1/2).
# A negative V gives NaN, as lmrob's repair of a negative variance does (its
# "posdefify" sets the eigenvalue to 0 and rescales by 0 / 0, with a warning).
mm_location_se <- function(r, r0, s, c_psi, c_chi, b) {
  n <- length(r)
  x <- r / s
  x0 <- r0 / s
  w <- biweight_weights(x, 1, c_psi)                 # (1 - u^2)^2 inside, 0 beyond
  u2 <- (x / c_psi)^2
  dpsi <- ifelse(u2 < 1, (1 - u2) * (1 - 5 * u2), 0)
  psi <- x * w
  w0 <- biweight_weights(x0, 1, c_chi)
  dchi_x0 <- 6 * x0 * x0 * w0 / (c_chi * c_chi)      # chi'(x0) x0
  chi <- biweight_rho(x0 / c_chi)
  A <- s / sum(dpsi)
  a <- A * sum(dpsi * x) / mean(dchi_x0)
  V <- (A * A * n * sum(psi * psi) - 2 * a * A * sum(psi * chi) +
          a * a * mean(chi * chi - b * b)) / n
  if (isTRUE(V >= 0)) sqrt(V) else NaN
}

# --- shared ------------------------------------------------------------------

# Why a sample cannot be fitted, or "ok".
location_status <- function(y, need_spread = TRUE) {
  if (length(y) < 2L) return("fewer than 2 observations")
  if (!all(is.finite(y))) return("not finite")
  if (need_spread && mad(y) == 0) return("median absolute deviation 0")
  "ok"
}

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
