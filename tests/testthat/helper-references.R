# Order-exact references, written from the definitions of the results and
# shared by the test files. R's arithmetic is IEEE double with every
# operation rounded on its own, so a reference that forms each term as
# defined and adds the terms one at a time, from +0.0, in the defined order
# gives the library's bits. base::sum is never used: it accumulates in long
# double.

# Guarded reciprocal with default d: 1/x, except d for +0 and -0; a NaN
# counts as non-zero (its reciprocal is NaN).
guarded_recip <- function(x, d) {
  g <- 1 / x
  g[!is.na(x) & x == 0] <- d
  g
}

# An ascending sum of x that starts from init instead of +0.0.
ordered_sum_from <- function(init, x) Reduce(`+`, x, init)

# Ascending per-group sums of term(i), one rounding per addition.
grouped_ordered <- function(term, codes, K) {
  r <- numeric(K)
  for (i in seq_along(codes)) r[codes[i]] <- r[codes[i]] + term(i)
  r
}

# Many independent sums at once: cell c of the result adds term(k)[c] for
# k = 1, ..., n in turn, so every cell takes its rows in ascending order.
ordered_by_row <- function(n, ncells, term) {
  acc <- numeric(ncells)
  for (k in seq_len(n)) acc <- acc + term(k)
  acc
}

# ---------------------------------------------------------------------------
# Group sums and effects

# Anovamean (and each column of Anovabmean): group sums over m less the
# total over K m; group 1 is minus the ascending sum of the others.
ref_balanced <- function(y, codes, K, m) {
  r <- numeric(K)
  S <- 0
  for (i in seq_along(y)) {
    S <- S + y[i]
    r[codes[i]] <- r[codes[i]] + y[i]
  }
  A <- 0
  if (K >= 2) for (k in 2:K) {
    r[k] <- r[k] / m - S / (K * m)
    A <- A + r[k]
  }
  r[1] <- -A
  r
}

# Wymean: per-group sums of y_i * rho(v_{c_i}), rho the guarded reciprocal
# with default 1.
ref_wymean <- function(y, codes, K, v) {
  q <- guarded_recip(v[seq_len(K)], 1)
  grouped_ordered(function(i) y[i] * q[codes[i]], codes, K)
}

# UAnovamean (and each column of UAnovabmean): weighted group sums R_k and
# total T with the weights g(v_k) (default 0); for k >= 2 the effect is R_k
# less ((1/v_k) T)/W, nothing subtracted for a zero variance; group 1 gets
# minus the ascending sum of the others.
ref_weighted <- function(y, v, K, codes) {
  g <- guarded_recip(v[seq_len(K)], 0)
  W <- ordered_sum(g)
  term <- function(i) y[i] * g[codes[i]]
  r <- grouped_ordered(term, codes, K)
  T <- ordered_sum(y * g[codes])
  A <- 0
  for (k in seq_len(K)[-1]) {
    share <- if (isTRUE(v[k] == 0)) 0 else ((1 / v[k]) * T) / W
    r[k] <- r[k] - share
    A <- A + r[k]
  }
  r[1] <- -A
  r
}

# Wbmean: weight sums, weighted means (each cell's ascending sum of
# w_i Y[i, j] divided by its group's weight sum) and residuals
# (Y[i, j] - mean) * sqrt(w_i).
ref_wbmean <- function(Y, codes, w, K) {
  wsum <- grouped_ordered(function(i) w[i], codes, K)
  means <- matrix(0, K, ncol(Y))
  for (j in seq_len(ncol(Y))) {
    means[, j] <- grouped_ordered(function(i) w[i] * Y[i, j], codes, K) / wsum
  }
  s <- suppressWarnings(sqrt(w))  # a negative weight gives NaN, as intended
  residuals <- lapply(seq_len(ncol(Y)), function(j) (Y[, j] - means[codes, j]) * s)
  list(weightsums = wsum, means = as.vector(means),
       residuals = as.numeric(unlist(residuals)))
}

# ---------------------------------------------------------------------------
# Score and information of the variance model: each cell sums over the rows
# k = 1..n in ascending order, with the factor order of each term as defined.

# The cells (l, i), l <= i, of the upper triangle, column by column.
upper_cells <- function(p) list(l = sequence(seq_len(p)), i = rep(seq_len(p), seq_len(p)))

symmetric_from_upper <- function(h, cells, p) {
  H <- matrix(0, p, p)
  H[cbind(cells$l, cells$i)] <- h
  H[cbind(cells$i, cells$l)] <- h
  H
}

ref_score <- function(X, w, r) {
  ordered_by_row(length(r), ncol(X), function(k) (((r[k] * r[k]) * X[k, ]) * w[k]) - X[k, ])
}

ref_hessian <- function(X, w, r) {
  p <- ncol(X)
  cl <- upper_cells(p)
  a <- (r * r) * w
  h <- ordered_by_row(length(r), length(cl$l), function(k) (a[k] * X[k, cl$i]) * X[k, cl$l])
  symmetric_from_upper(h, cl, p)
}

# psi and psi' of the robust families, from their table: method 1 Huber with
# k = 2.5, method 2 the biweight with c = 6, anything else 0 and 0. The
# comparisons are strict, so the cut-offs and NaN take the inside formulas.
ref_psi <- function(z, method) {
  psi <- dpsi <- numeric(length(z))
  if (identical(method, 1L)) {
    above <- !is.na(z) & z > 2.5
    below <- !is.na(z) & z < -2.5
    inside <- !(above | below)
    psi[above] <- 2.5
    psi[below] <- -2.5
    psi[inside] <- z[inside]
    dpsi[inside] <- 1
  } else if (identical(method, 2L)) {
    inside <- !(!is.na(z) & (z > 6 | z < -6))
    t <- z[inside] / 6
    u <- 1 - t * t
    psi[inside] <- z[inside] * (u * u)
    dpsi[inside] <- (t^4 * 5) + (1 - (t * t) * 6)
  }
  list(psi = psi, dpsi = dpsi)
}

ref_scoreR <- function(X, w, r, method) {
  z <- r * sqrt(w)
  f <- ref_psi(z, method)
  ordered_by_row(length(r), ncol(X), function(k) ((z[k] * X[k, ]) * f$psi[k]) - X[k, ])
}

ref_hessianR <- function(X, w, r, method) {
  p <- ncol(X)
  cl <- upper_cells(p)
  z <- r * sqrt(w)
  f <- ref_psi(z, method)
  h <- ordered_by_row(length(r), length(cl$l), function(k) {
    xi <- X[k, cl$i]
    xl <- X[k, cl$l]
    a <- ((z[k] * xi) * xl) * f$psi[k]
    b <- (((z[k] * z[k]) * xi) * xl) * f$dpsi[k]
    b + a
  })
  symmetric_from_upper(h, cl, p)
}

# ---------------------------------------------------------------------------
# Variances of the sum-to-zero effects (P is m x q, Q read as q x m; row a of
# P belongs to slot a + 1, R index a + 1 to slot a).

ref_betavar <- function(P, Q, v, K) {
  m <- nrow(P); q <- ncol(P)
  Q <- matrix(Q[seq_len(m * q)], q, m)
  v <- v[seq_len(K)]
  w <- guarded_recip(v, 0)
  W <- ordered_sum(w)
  r <- numeric(K)
  for (a in seq_len(m)) r[a + 1] <- ordered_sum(P[a, ] * Q[, a])
  # the weight terms of every slot e >= 1 at once, j ascending for each
  slots <- seq_len(K)[-1]
  for (j in seq_len(K)) r[slots] <- r[slots] + (w[slots] * w[j]) / W
  d <- 1 / ((v[slots] * v[slots]) * W)
  d[!is.na(v[slots]) & v[slots] == 0] <- 0
  r[slots] <- r[slots] - d
  U <- ordered_sum(r[slots])
  T <- 0
  for (i in seq_len(max(m - 1, 0)) + 1) for (j in seq_len(i - 1)) {
    T <- T + (w[i + 1] * (-w[j + 1])) / W
    T <- Reduce(`+`, P[j, ] * Q[, i], T)
  }
  r[1] <- (T + T) + U
  r
}

# TSbetavar: plain reciprocals, weight terms as 1/((v_e v_f) W).
ref_tsbetavar <- function(P, Q, v, K) {
  m <- K - 1; q <- ncol(P); h <- K %/% 2; Q <- matrix(Q[seq_len(m * q)], q, m)
  W <- ordered_sum(1 / v[seq_len(K)])
  r <- numeric(K); cv <- numeric(h)
  for (a in seq_len(m)) r[a + 1] <- ordered_sum_from(r[a + 1], P[a, ] * Q[, a])
  U <- 0
  for (e in seq_len(K - 1) + 1) {
    r[e] <- ordered_sum_from(r[e], 1 / ((v[e] * v[seq_len(K)]) * W))
    r[e] <- r[e] - 1 / ((v[e] * v[e]) * W)
    U <- U + r[e]
  }
  T <- 0
  for (i in seq_len(max(m - 1, 0)) + 1) for (j in seq_len(i - 1)) {
    T <- T + (-1 / ((v[j + 1] * v[i + 1]) * W))
    T <- ordered_sum_from(T, P[j, ] * Q[, i])
  }
  r[1] <- (T + T) + U
  for (k in seq_len(max(h - 1, 0))) {           # slot k, 1-based index k + 1
    cv[k + 1] <- cv[k + 1] + (-1 / ((v[k + 1] * v[h + k + 1]) * W))
    cv[k + 1] <- ordered_sum_from(cv[k + 1], P[k, ] * Q[, h + k])
  }
  y <- 0; z <- 0
  for (e in setdiff(seq_len(K - 1), h)) {
    y <- y + 1 / ((v[e + 1] * v[h + 1]) * W)
    z <- ordered_sum_from(z, P[e, ] * Q[, h])
  }
  cv[1] <- cv[1] + ((y - z) - r[h + 1])
  list(r, cv)
}
