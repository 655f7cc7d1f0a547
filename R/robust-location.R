# Robust location and scale of one sample, for the one-way fits.

# Huber's proposal-2 location and scale, the joint fixed point of the
# Huber-weighted mean and the proposal-2 scale step with p = 1.
huber_location <- function(y, k, tol, maxit) {
  mu <- median(y)
  s <- mad(y)
  it <- 0L
  converged <- FALSE
  while (s > 0 && it < maxit) {
    it <- it + 1L
    w <- huber_weights(y - mu, s, k)
    mu_new <- sum(w * y) / sum(w)
    s_new <- huber_scale_step(y - mu_new, 1L, s, k)
    change <- max(abs(mu_new - mu), abs(s_new - s)) / s
    mu <- mu_new
    s <- s_new
    if (!is.finite(change)) break
    if (change <= tol) {
      converged <- TRUE
      break
    }
  }
  r <- y - mu
  kappa <- if (s > 0) m_variance_factor(r, 1L, s, k, "huber") else NaN
  list(location = mu, scale = s, var_location = s^2 * kappa / length(y),
       iterations = it, converged = converged, residuals = r)
}
