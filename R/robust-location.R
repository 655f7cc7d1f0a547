# Robust location of one sample, for the robust one-way fits: Huber's
# proposal 2 (location and scale jointly). Internal: it returns a list with a
# `status` that the caller turns into its own message naming the group.
#
# It works on the data less their median (exact for the values near it, so
# that a large common offset costs no precision in the residuals), divided by
# a power of two near the largest of these (exact, and the estimates are
# equivariant), so that no square overflows or underflows; the location is the
# median plus the location of the centred data, scaled back.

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
# one proposal-2 scale step (huber_scale_step()), which move towards the same
# fixed point from anywhere.
#
# `converged` is TRUE only when both equations hold at the returned values:
# |sum psi| / n <= tol and |sum psi^2 / ((n - 1) beta_H) - 1| <= tol.
# Returns list(location, scale, variance, iterations, converged, residuals,
# status): variance = s^2 kappa / n, kappa = m_variance_factor(residuals, 1,
# s, k, "huber"); residuals = y - location; status one of
#   "ok", "not converged" (the last values, converged FALSE),
#   "fewer than 2 observations", "not finite" (a missing or infinite value),
#   "median absolute deviation 0" (no start; MASS::hubers returns s = 0),
#   "no solution with a positive scale" (see huber_scale_vanishes(); scale 0);
# in the last four, location is the median (NA if undefined), scale mad()
# (or 0), variance NA and iterations 0.
huber_location <- function(y, k = 1.5, tol = 1e-10, maxit = 50L) {
  fn <- "huber_location"
  y <- as_real(y, fn, "y")
  k <- positive_scalar(k, fn, "k")
  ctl <- check_control(tol, maxit, fn)
  n <- length(y)
  status <- location_status(y)
  if (status != "ok") return(huber_failure(y, status))

  med <- median(y)
  z <- y - med
  unit <- power_of_two_below(max(abs(z)))
  z <- z / unit
  target <- (n - 1L) * huber_beta(k)
  if (huber_scale_vanishes(z, k, target)) {
    return(huber_failure(y, "no solution with a positive scale", scale = 0))
  }
  mu <- 0
  s <- mad(z, center = 0)
  it <- 0L
  solves <- 0L
  converged <- FALSE
  while (it < ctl$maxit) {
    it <- it + 1L
    r <- z - mu
    new <- NULL
    if (solves < (ctl$maxit + 1L) %/% 2L) {
      solves <- solves + 1L
      new <- huber_split_solution(z, r, s, k, target)
    }
    if (is.null(new)) {
      w <- huber_weights(r, s, k)
      mu_new <- sum(w * z) / sum(w)
      new <- c(mu_new, huber_scale_step(z - mu_new, 1L, s, k))
    }
    mu <- new[1L]
    s <- new[2L]
    if (!is.finite(mu) || !(s > 0) || !is.finite(s)) break
    if (huber_equations_hold(z - mu, s, k, target, ctl$tol)) {
      converged <- TRUE
      break
    }
  }
  kappa <- m_variance_factor(z - mu, 1L, s, k, "huber")
  s <- s * unit
  list(location = med + mu * unit, scale = s, variance = s * s * kappa / n, iterations = it,
       converged = converged, residuals = keep_names((z - mu) * unit, y),
       status = if (converged) "ok" else "not converged")
}

# The closed-form solution (mu, s) of the proposal-2 equations for the
# classification of the residuals r = z - mu at the scale s, or NULL. Where
# that classification has no solution (too many clipped for the degrees of
# freedom, or no spread inside), the clipped observations nearest the current
# location are counted inside, one at a time, until it has one; with all
# inside there is one whenever the data have any spread.
huber_split_solution <- function(z, r, s, k, target) {
  clipped <- huber_weights(r, s, k) < 1
  above <- r > 0
  nearest <- which(clipped)[order(abs(r[clipped]))]
  for (j in seq_len(length(nearest) + 1L)) {
    if (j > 1L) clipped[nearest[j - 1L]] <- FALSE
    inside <- z[!clipped]
    n_in <- length(inside)
    if (n_in == 0L) next
    d <- sum(clipped & above) - sum(clipped & !above)
    centre <- sum(inside) / n_in
    ss <- sum((inside - centre)^2)
    den <- target - (length(z) - n_in) * k * k - k * k * d * d / n_in
    if (den > 0 && ss > 0) {
      s_new <- sqrt(ss / den)
      return(c(centre + k * s_new * d / n_in, s_new))
    }
  }
  NULL
}

# Whether the proposal-2 estimate has scale 0, which happens when many
# observations are tied at the median (z are the data less their median) and
# k is small. The estimate minimises the convex
#   Q(mu, s) = sum_i s rho_k((z_i - mu) / s) + s (n - 1) beta_H / 2
# over s >= 0 (rho_k Huber's rho; the estimating equations are the conditions
# of a stationary point), which at s = 0 is k sum_i |z_i - mu|, smallest at
# the median. With h observations tied there and d more above than below, the
# smallest slope of Q into s > 0 from (0, 0) is
#   (n - 1) beta_H / 2 - k^2 (n - h + d^2 / h) / 2;
# when it is not negative the minimum is at s = 0 and no solution with a
# positive scale exists. Without a tie at the median the slope is negative.
huber_scale_vanishes <- function(z, k, target) {
  h <- sum(z == 0)
  if (h == 0L) return(FALSE)
  d <- sum(z > 0) - sum(z < 0)
  target >= k * k * (length(z) - h + d * d / h)
}

huber_equations_hold <- function(r, s, k, target, tol) {
  x <- pmin(pmax(r / s, -k), k)
  abs(sum(x)) / length(r) <= tol && abs(sum(x * x) / target - 1) <= tol
}

# --- shared ------------------------------------------------------------------

# Why a sample cannot be fitted, or "ok".
location_status <- function(y) {
  if (length(y) < 2L) return("fewer than 2 observations")
  if (!all(is.finite(y))) return("not finite")
  if (mad(y) == 0) return("median absolute deviation 0")
  "ok"
}

# The results for a sample without an estimate, in the fields of a fit: the
# median (NA if undefined) and mad() unless given, no iterations.
huber_failure <- function(y, status, scale = NULL) {
  f <- failed_fit(y, NULL, scale)
  list(location = f$location, scale = f$scale, variance = NA_real_, iterations = 0L,
       converged = FALSE, residuals = f$residuals, status = status)
}

failed_fit <- function(y, location, scale) {
  finite <- length(y) > 0L && all(is.finite(y))
  if (is.null(location)) location <- if (finite) median(y) else NA_real_
  if (is.null(scale)) scale <- if (finite && length(y) > 1L) mad(y) else NA_real_
  list(location = location, scale = scale,
       residuals = keep_names(if (finite) y - location else rep(NA_real_, length(y)), y))
}
