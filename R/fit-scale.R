# Converged robust scales: the fixed points of the Huber proposal-2 and
# biweight M-scale updates.

#' @importFrom stats pchisq
NULL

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
#' residuals beyond the cut-off at the current scale) the scale is doubled,
#' at most to where every residual is inside, and the step repeated.
#'
#' The iteration stops when the relative change of the scale over a step,
#' \eqn{|s_{new} - s| / s}{|s_new - s| / s} (s the scale the step was taken
#' from), is at most `tol` and the scale equation holds at the scale returned,
#' to a relative error (left side over right side, minus 1) of at most `tol`;
#' after `maxit` steps without that, the last scale is returned with a
#' warning and `converged = FALSE`.
#'
#' The left side of either equation falls as s grows, from its limit at
#' s = 0 (\eqn{k^2}{k^2}, or 1, per nonzero residual) to its limit at
#' \eqn{s = \infty}{s = Inf} (as much per infinite residual), so a positive
#' solution exists only when \eqn{(n - p)\beta}{(n - p) beta} lies strictly
#' between the two; otherwise (for example when most residuals are 0) the
#' fit stops with an error. The residuals are divided by a power of two near
#' their largest absolute value before the iteration, and the scale
#' multiplied back, so that residuals near the limits of double precision
#' neither overflow nor underflow.
#'
#' The closed-form solution of a biweight step loses precision (to about
#' \eqn{10^{-6}}{1e-6} relative) when the residuals inside the cut-off are
#' nearly equal in size; when the steps have settled without solving the
#' equation to `tol`, Newton steps on the equation itself (in
#' \eqn{1/s^2}{1 / s^2}, where its left side is concave) finish the fit.
#'
#' @param r Numeric vector of residuals.
#' @param k Huber's tuning constant.
#' @param c The biweight's tuning constant.
#' @param p Number of fitted parameters behind the residuals; the scale
#'   equation has \eqn{n - p}{n - p} degrees of freedom.
#' @param start Starting scale; by default `mad(r)`.
#' @param tol Convergence tolerance on the relative change of the scale.
#' @param maxit Largest number of updates.
#' @param control Settings from [vekra_control()] (`tol`, `maxit` and `k` or
#'   `c`), in place of the arguments of those names.
#' @param ... Refused: an argument the function does not take is an error
#'   naming it.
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
fit_huber_scale <- function(r, k = 1.5, p = 0L, start = NULL, tol = 1e-10, maxit = 200L,
                            control = NULL, ...) {
  fn <- "fit_huber_scale"
  use_control(control, fn, c("tol", "maxit", "k"))
  if (...length()) refuse_dots(fn, match.call(expand.dots = FALSE)$...)
  r <- as_real(r, fn, "r")
  k <- positive_scalar(k, fn, "k")
  beta <- huber_beta(k)
  step <- function(r, s) c(s, huber_scale_step(r, p, s, k))
  equation <- function(r, p, s) huber_scale_equation(r, p, s, k, beta)
  # As s -> 0 the left side rises to k^2 times the number of nonzero residuals.
  scale_fit(r, p, start, tol, maxit, step, equation, k * k, beta, fn, match.call(),
            "Huber proposal 2 scale", c(k = k))
}

#' @rdname fit_huber_scale
#' @export
fit_biweight_scale <- function(r, c = 1.547645, p = 0L, start = NULL, tol = 1e-10,
                               maxit = 200L, control = NULL, ...) {
  fn <- "fit_biweight_scale"
  use_control(control, fn, c("tol", "maxit", "c"))
  if (...length()) refuse_dots(fn, match.call(expand.dots = FALSE)$...)
  r <- as_real(r, fn, "r")
  c <- positive_scalar(c, fn, "c")
  beta <- biweight_beta(c)
  step <- function(r, s) {
    # No solution for the current classification means too many residuals
    # beyond the cut-off: double the scale, at most to twice the scale at which
    # every residual is inside (there a solution exists whenever any residual is
    # nonzero). The step is taken from the scale it was solved at.
    top <- 2 * max(abs(r[is.finite(r)])) / c
    repeat {
      s_new <- biweight_scale_step(r, p, s, c)
      if (!is.nan(s_new) || s >= top) return(c(s, s_new))
      s <- min(2 * s, top)
    }
  }
  equation <- function(r, p, s) biweight_scale_equation(r, p, s, c, beta)
  polish <- function(r, p, s) biweight_mscale(r, c, (length(r) - p) * beta, s)
  scale_fit(r, p, start, tol, maxit, step, equation, 1, beta, fn, match.call(),
            "biweight M-scale", c(c = c), polish)
}

# The iteration shared by both scales, on the residuals divided by a power of
# two near their largest absolute value (exact, and the scale is equivariant),
# so that no power of a residual overflows or underflows; the scale is
# multiplied back at the end. `step(r, s)` returns the scale the step was
# taken from and the new scale; `equation(r, p, s)` the relative residual of
# the scale equation; `limit` the limit of one residual's term as s -> 0;
# `polish(r, p, s)`, if given, solves the equation from s where the steps
# have settled without solving it.
scale_fit <- function(r, p, start, tol, maxit, step, equation, limit, beta, fn, call,
                      estimator, tuning, polish = NULL) {
  ctl <- check_control(tol, maxit, fn)
  p <- as_count(p, fn, "p")
  n <- length(r)
  check_no_missing(r, fn, "r", "complete residuals are expected")
  if (p >= n) stop_arg(fn, "p", sprintf("is %d", p), sprintf("fewer parameters than residuals (%d) are expected", n))
  check_scale_solvable(r, p, limit, beta, fn)
  unit <- power_of_two_below(max(abs(r[is.finite(r)])))
  r <- r / unit
  s <- if (is.null(start)) mad(r) else positive_scalar(start, fn, "start") / unit
  if (is.null(start) && s == 0) {
    stop_arg(fn, "r", "has median absolute deviation 0", "give a positive 'start'")
  }
  # The residuals are now at most 2 in size: a start beyond 2^-500..2^500 is
  # brought in, so that its square neither underflows nor overflows.
  s <- min(max(s, 2^-500), 2^500)
  it <- 0L
  converged <- FALSE
  change <- NA_real_
  while (it < ctl$maxit) {
    it <- it + 1L
    st <- step(r, s)
    change <- abs(st[2L] - st[1L]) / st[1L]
    s <- st[2L]
    if (!is.finite(change)) break
    # A small change is not enough: the equation must hold where we stop.
    if (change <= ctl$tol) {
      if (!is.null(polish) && !(abs(equation(r, p, s)) <= ctl$tol)) s <- polish(r, p, s)
      if (abs(equation(r, p, s)) <= ctl$tol) {
        converged <- TRUE
        break
      }
    }
  }
  if (!converged) warn_unconverged(fn, stopped_after(it, change))
  structure(list(scale = s * unit, estimator = estimator, tuning = tuning, p = p, n = n,
                 iterations = it, converged = converged, change = change, call = call),
            class = "vekra_scale")
}

#' Methods for robust scale fits
#'
#' `print()` shows the estimator, its tuning constant, the scale and the
#' convergence of a fit of [fit_huber_scale()] or [fit_biweight_scale()];
#' `coef()` returns the scale, named `scale`.
#'
#' @param object,x A fit of [fit_huber_scale()] or [fit_biweight_scale()].
#' @param digits Digits to print.
#' @param ... Unused.
#' @name vekra_scale-methods
#' @examples
#' fit <- fit_huber_scale(c(rnorm(30), 12))
#' fit
#' coef(fit)
NULL

#' @rdname vekra_scale-methods
#' @export
print.vekra_scale <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%s (%s), n = %d, p = %d\n", x$estimator, format_tuning(x$tuning), x$n, x$p))
  cat("scale:", format(x$scale, digits = digits), "\n")
  print_convergence(x)
  invisible(x)
}

#' @rdname vekra_scale-methods
#' @export
coef.vekra_scale <- function(object, ...) c(scale = object$scale)

# Relative residuals of the scale equations at the scale s,
#   sum_i psi_k(r_i / s)^2 / ((n - p) beta) - 1   and
#   sum_i rho(r_i / (c s)) / ((n - p) b) - 1,
# written from the definitions (an infinite residual counts k^2, or 1).
huber_scale_equation <- function(r, p, s, k, beta) {
  x <- pmin(pmax(r / s, -k), k)
  sum(x * x) / ((length(r) - p) * beta) - 1
}

biweight_scale_equation <- function(r, p, s, c, b) {
  sum(biweight_rho(r / (c * s))) / ((length(r) - p) * b) - 1
}

# Solves sum_i rho(R[i, j] / (c s_j)) = target for the scale s_j of each
# column of R (a vector is one column), from the starting scales s, by
# Newton's method in x = 1 / s^2. In x each term, 1 - (1 - r^2 x / c^2)^3
# inside the cut-off and 1 beyond, is concave and nondecreasing, so from below
# the root the iterates rise monotonically to it; a step that overshoots to
# x <= 0 (or meets a zero slope above the root) is replaced by x / 4. A column
# with at most `target` nonzero residuals (its left side is at most their
# number, reached for all small enough s or only as s -> 0) gets s = 0, the
# infimum of its solutions, as for an exact fit. Returns the scales.
biweight_mscale <- function(R, c, target, s, maxit = 100L) {
  R <- as.matrix(R)
  A <- (R / c)^2
  n <- nrow(A)
  A_slope <- A
  A_slope[is.infinite(A)] <- 0      # an infinite residual is always beyond: no slope
  x <- 1 / (s * s)
  x[colSums(R != 0) <= target] <- Inf
  done <- !is.finite(x)
  J <- ncol(A)
  for (it in seq_len(maxit)) {
    om <- 1 - A * rep(ifelse(done, 0, x), each = n)   # 1 - u^2 inside, 0 beyond
    om[om < 0] <- 0
    om2 <- om * om
    G <- .colSums(1 - om2 * om, n, J)
    D <- 3 * .colSums(A_slope * om2, n, J)
    x_new <- x + (target - G) / D
    back <- !(x_new > 0) | (G > target & D == 0)
    x_new[back] <- x[back] / 4
    x_new[done] <- x[done]
    settled <- abs(x_new - x) <= 1e-13 * x | x_new == Inf
    x <- x_new
    done <- done | settled
    if (all(done)) break
  }
  1 / sqrt(x)
}

# The power of two at or below x > 0: dividing by it is exact.
power_of_two_below <- function(x) 2^floor(log2(x))
