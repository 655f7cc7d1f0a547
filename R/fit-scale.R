# Converged robust scales: the fixed points of the Huber proposal-2 and
# biweight M-scale updates.

#' Converged robust scale of a residual vector
#'
#' `fit_huber_scale()` repeats the proposal-2 update of [huber_scale_step()] and
#' `fit_biweight_scale()` the M-scale update of [biweight_scale_step()] until the
#' scale stops changing; the result is the fixed point, the solution of the
#' estimating equation of the scale for residuals from a fit with `p`
#' parameters.
#'
#' **Huber's proposal 2.** With \eqn{\psi_k(x) = \min(\max(x, -k), k)}{psi_k(x) = min(max(x, -k), k)}
#' the scale \eqn{s} solves
#' \deqn{\sum_{i=1}^n \psi_k(r_i/s)^2 = (n - p)\,\beta_H(k), \qquad \beta_H(k) = E\,\psi_k(Z)^2,}{sum_i psi_k(r_i / s)^2 = (n - p) beta_H(k), beta_H(k) = E psi_k(Z)^2,}
#' for a standard normal Z, so that \eqn{s} estimates \eqn{\sigma}{sigma} at
#' normal errors. Each step is
#' \eqn{s^2 \leftarrow \sum_i \min(\max(r_i, -ks), ks)^2 / ((n-p)\beta_H(k))}{s^2 <- sum(clip(r_i, -k s, k s)^2) / ((n - p) beta_H(k))}.
#' With `p = 0` this is the scale of `MASS::hubers(r, k, mu = 0)`.
#'
#' **Biweight M-scale.** With the biweight \eqn{\rho(u) = 3u^2 - 3u^4 + u^6}{rho(u) = 3u^2 - 3u^4 + u^6}
#' for \eqn{|u| \le 1}{|u| <= 1} and 1 beyond, the scale solves
#' \deqn{\sum_{i=1}^n \rho\!\left(\frac{r_i}{c\,s}\right) = (n - p)\,\beta_B(c), \qquad \beta_B(c) = E\,\rho(Z/c).}{sum_i rho(r_i / (c s)) = (n - p) beta_B(c), beta_B(c) = E rho(Z / c).}
#' Each step solves this equation exactly with the observations classified
#' inside or outside the cut-off at the current scale, so the iteration
#' stops as soon as the classification settles. The default
#' \eqn{c = 1.547645}{c = 1.547645} gives \eqn{\beta_B = 1/2}{beta_B = 1/2},
#' the scale of 50% breakdown point. When a step finds no solution (too many
#' residuals beyond the cut-off at the current scale) the scale is doubled
#' and the step repeated.
#'
#' The iteration stops when the relative change of the scale,
#' \eqn{|s_{new} - s| / s}{|s_new - s| / s}, is at most `tol`; after `maxit`
#' steps without that, the last scale is returned with a warning.
#'
#' @param r Numeric vector of residuals.
#' @param k Huber's tuning constant.
#' @param c The biweight's tuning constant.
#' @param p Number of fitted parameters behind the residuals; the scale
#'   equation has \eqn{n - p}{n - p} degrees of freedom.
#' @param start Starting scale; by default `mad(r)`.
#' @param tol Convergence tolerance on the relative change of the scale.
#' @param maxit Largest number of updates.
#' @return An object of class `"vekra_scale"`: a list with `scale`,
#'   `estimator`, `tuning` (the constant), `p`, `n`, `iterations`,
#'   `converged`, `change` (the last relative change) and `call`. `coef()`
#'   returns the scale.
#' @seealso [huber_scale_step()] and [biweight_scale_step()] for one update.
#' @examples
#' set.seed(1)
#' r <- c(rnorm(40, sd = 2), 25, -30)
#' fit_huber_scale(r)                    # about 2, despite the two outliers
#' coef(fit_biweight_scale(r, p = 1))
#' @export
fit_huber_scale <- function(r, k = 1.5, p = 0L, start = NULL, tol = 1e-10, maxit = 200L) {
  fn <- "fit_huber_scale"
  r <- as_real(r, fn, "r")
  k <- positive_scalar(k, fn, "k")
  step <- function(s) huber_scale_step(r, p, s, k)
  scale_fit(r, p, start, tol, maxit, step, fn, match.call(),
            "Huber proposal 2 scale", c(k = k))
}

#' @rdname fit_huber_scale
#' @export
fit_biweight_scale <- function(r, c = 1.547645, p = 0L, start = NULL, tol = 1e-10,
                               maxit = 200L) {
  fn <- "fit_biweight_scale"
  r <- as_real(r, fn, "r")
  c <- positive_scalar(c, fn, "c")
  step <- function(s) {
    for (tries in 1:64) {
      s_new <- biweight_scale_step(r, p, s, c)
      if (!is.nan(s_new)) return(s_new)
      s <- 2 * s
    }
    stop(sprintf("%s(): the biweight scale equation has no solution for these residuals", fn),
         call. = FALSE)
  }
  scale_fit(r, p, start, tol, maxit, step, fn, match.call(),
            "biweight M-scale", c(c = c))
}

scale_fit <- function(r, p, start, tol, maxit, step, fn, call, estimator, tuning) {
  ctl <- check_control(tol, maxit, fn)
  p <- as_count(p, fn, "p")
  n <- length(r)
  check_complete(r, fn, "r", "complete residuals are expected")
  if (p >= n) stop_arg(fn, "p", sprintf("is %d", p), sprintf("fewer parameters than residuals (%d) are expected", n))
  s <- if (is.null(start)) mad(r) else start
  if (is.null(start) && s == 0) {
    stop_arg(fn, "r", "has median absolute deviation 0", "give a positive 'start'")
  }
  s <- positive_scalar(s, fn, "start")
  it <- 0L
  converged <- FALSE
  change <- NA_real_
  while (it < ctl$maxit) {
    it <- it + 1L
    s_new <- step(s)
    change <- abs(s_new - s) / s
    s <- s_new
    if (!is.finite(change)) break
    if (change <= ctl$tol) {
      converged <- TRUE
      break
    }
  }
  if (!converged) warn_unconverged(fn, it, change)
  structure(list(scale = s, estimator = estimator, tuning = tuning, p = p, n = n,
                 iterations = it, converged = converged, change = change, call = call),
            class = "vekra_scale")
}

#' @export
print.vekra_scale <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%s (%s), n = %d, p = %d\n", x$estimator, format_tuning(x$tuning), x$n, x$p))
  cat("scale:", format(x$scale, digits = digits), "\n")
  print_convergence(x)
  invisible(x)
}

#' @export
coef.vekra_scale <- function(object, ...) c(scale = object$scale)
