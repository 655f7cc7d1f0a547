# Log-linear model for the variances of residuals, fitted by Newton steps
# from the score and information of the variance model.

#' Fit a log-linear model for the variances of residuals
#'
#' For residuals \eqn{r_i}{r_i} with variances \eqn{\sigma_i^2}{sigma_i^2},
#' the model is \eqn{\log\sigma_i^2 = x_i^\top\beta}{log sigma_i^2 = x_i' beta}
#' with \eqn{x_i^\top}{x_i'} row i of `X`. Write
#' \eqn{w_i = \exp(-x_i^\top\beta)}{w_i = exp(-x_i' beta)} and
#' \eqn{z_i = r_i\sqrt{w_i}}{z_i = r_i sqrt(w_i)}.
#'
#' **Normal likelihood** (`method = "normal"`). With normal residuals of
#' mean zero the log-likelihood is
#' \eqn{\ell(\beta) = -\frac12\sum_i (x_i^\top\beta + r_i^2 w_i)}{l(beta) = -(1/2) sum_i (x_i' beta + r_i^2 w_i)}
#' up to a constant; its score is \eqn{\frac12\sum_i (z_i^2 - 1)x_i}{(1/2) sum_i (z_i^2 - 1) x_i}
#' and its observed information \eqn{\frac12\sum_i z_i^2 x_i x_i^\top}{(1/2) sum_i z_i^2 x_i x_i'}.
#' The estimate solves \eqn{\sum_i (z_i^2 - 1)x_i = 0}{sum_i (z_i^2 - 1) x_i = 0},
#' the score equation of a gamma GLM with log link for \eqn{r_i^2}{r_i^2}
#' (the same estimate as `glm(r^2 ~ X - 1, family = Gamma("log"))`). The
#' Newton step is \eqn{H^{-1}s}{solve(H, s)} with the score s of
#' [variance_score()] and the information H of [variance_information()] (both
#' without the factor 1/2), halved while it lowers the log-likelihood, and
#' `vcov()` is the inverse observed information \eqn{2H^{-1}}{2 solve(H)} at
#' the estimate.
#'
#' **Robust fits** (`method = "huber"` or `"biweight"`). The estimate solves
#' \deqn{\sum_i (\psi(z_i) z_i - 1)\,x_i = 0}{sum_i (psi(z_i) z_i - 1) x_i = 0}
#' with Huber's \eqn{\psi}{psi} at \eqn{k = 2.5}{k = 2.5} or the biweight's
#' at \eqn{c = 6}{c = 6}, the score of [robust_variance_score()]. Its
#' derivative with respect to \eqn{\beta}{beta} is \eqn{-\frac12 H}{-H / 2}
#' with H of [robust_variance_information()] (since
#' \eqn{\partial z_i/\partial\beta = -\frac12 z_i x_i}{d z_i / d beta = -z_i x_i / 2}),
#' so the Newton step is \eqn{2H^{-1}s}{2 solve(H, s)}, halved while it does
#' not reduce the length of the score. Where H is not positive definite
#' (the biweight's \eqn{\psi'}{psi'} is negative for
#' \eqn{|z| > 2.68}{|z| > 2.68}) the step uses the positive part
#' \eqn{\sum_i \psi(z_i) z_i x_i x_i^\top}{sum_i psi(z_i) z_i x_i x_i'} instead. The
#' default start is the log of the squared `mad()` about zero. `vcov()` is the sandwich
#' \eqn{B^{-1} M B^{-1}}{B^-1 M B^-1} with \eqn{B = H/2}{B = H / 2} and
#' \eqn{M = \sum_i (\psi(z_i) z_i - 1)^2 x_i x_i^\top}{M = sum_i (psi(z_i) z_i - 1)^2 x_i x_i'}.
#'
#' *Bias at the normal model.* The robust equations carry no consistency
#' constant: at normal residuals \eqn{E\,\psi(Z)Z < 1}{E psi(Z) Z < 1}, so the
#' fitted variances are too small by a fixed factor \eqn{a^2}{a^2}, where
#' \eqn{E[\psi(Z/a)\,Z/a] = 1}{E[psi(Z / a) Z / a] = 1}. By numerical
#' integration (checked by simulation in the tests):
#' \tabular{lll}{
#'   \tab \eqn{E\,\psi(Z)Z}{E psi(Z) Z} \tab fitted \eqn{\sigma^2}{sigma^2} / true \eqn{\sigma^2}{sigma^2} \cr
#'   Huber, k = 2.5 \tab 0.98758 \tab 0.98700 (1.3% low) \cr
#'   biweight, c = 6 \tab 0.84491 \tab 0.81238 (18.8% low)
#' }
#' With an intercept in `X` the bias falls on the intercept alone, which is
#' \eqn{\log a^2}{log a^2} too low (-0.0131 and -0.2078); the other
#' coefficients are unaffected. Divide the fitted variances by \eqn{a^2}{a^2}
#' to estimate the variances at the normal model.
#'
#' The iteration stops when the largest absolute Newton step is at most `tol`
#' (the coefficients are on the log-variance scale); after `maxit` steps it
#' returns the last coefficients with a warning.
#'
#' @param r Numeric vector of residuals (of mean zero under the model).
#' @param X Design matrix of the variance model, one row per residual; by
#'   default an intercept alone.
#' @param method `"normal"` for the normal likelihood, or `"huber"` or
#'   `"biweight"` for the robust versions.
#' @param start Starting coefficients; by default those of a constant log
#'   variance projected on `X`: \eqn{\log(\overline{r^2})}{log(mean(r^2))}
#'   for the normal method, the log of `mad(r, center = 0)^2` for the robust
#'   ones.
#' @param tol Convergence tolerance on the Newton step.
#' @param maxit Largest number of Newton steps.
#' @return An object of class `"vekra_varmodel"`: a list with
#'   `coefficients`, `vcov`, `sigma2` (the fitted variances
#'   \eqn{\exp(x_i^\top\beta)}{exp(x_i' beta)}), `score` (the score at the
#'   estimate), `loglik` (normal method only), `method`, `n`, `iterations`,
#'   `converged` and `call`.
#' @seealso [variance_score()], [robust_variance_score()].
#' @examples
#' set.seed(2)
#' x <- seq(-1, 1, length.out = 200)
#' r <- rnorm(200, sd = exp((0.5 + x) / 2))   # log variance 0.5 + x
#' X <- cbind("(Intercept)" = 1, x = x)
#' fit <- fit_variance_model(r, X)
#' summary(fit)
#' coef(fit_variance_model(r, X, method = "huber"))
#' @export
fit_variance_model <- function(r, X = NULL, method = c("normal", "huber", "biweight"),
                               start = NULL, tol = 1e-8, maxit = 50L) {
  fn <- "fit_variance_model"
  r <- as_real(r, fn, "r")
  n <- length(r)
  check_complete(r, fn, "r", "complete residuals are expected")
  if (is.null(X)) X <- matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
  X <- as_real_matrix(X, fn, "X")
  if (nrow(X) != n) {
    stop_arg(fn, "X", sprintf("has %d rows", nrow(X)), sprintf("one row per residual (%d) is expected", n))
  }
  p <- ncol(X)
  if (is.null(colnames(X))) colnames(X) <- paste0("X", seq_len(p))
  if (p < 1L || qr(X)$rank < p) stop_arg(fn, "X", "does not have full column rank", "a full-rank design is expected")
  if (!is.character(method) || length(method) < 1L) {
    stop_arg(fn, "method", paste("is", kind_of(method)), "\"normal\", \"huber\" or \"biweight\" is expected")
  }
  method <- match.arg(method)
  ctl <- check_control(tol, maxit, fn)
  beta <- if (is.null(start)) {
    level <- if (method == "normal") mean(r^2) else mad(r, center = 0)^2
    if (!(level > 0)) level <- mean(r^2)
    qr.coef(qr(X), rep(log(level), n))
  } else {
    as_real(start, fn, "start", p, "one per column of 'X'")
  }
  if (!all(is.finite(beta))) stop_arg(fn, "start", "is not finite", "finite starting coefficients are expected")
  names(beta) <- colnames(X)

  robust <- method != "normal"
  weights_at <- function(b) exp(-drop(X %*% b))
  score_at <- function(w) {
    if (robust) robust_variance_score(X, w, r, method) else variance_score(X, w, r)
  }
  info_at <- function(w) {
    if (robust) robust_variance_information(X, w, r, method) else variance_information(X, w, r)
  }
  # psi(z) / z of the family, the weights of huber_weights() and
  # biweight_weights() at the built-in constants
  psi_over_z <- function(z) {
    if (method == "huber") huber_weights(z, 1, 2.5) else biweight_weights(z, 1, 6)
  }
  # What a step must decrease: minus the log-likelihood, or the squared
  # length of the robust score.
  merit <- function(b) {
    w <- weights_at(b)
    if (robust) sum(score_at(w)^2) else 0.5 * sum(drop(X %*% b) + r^2 * w)
  }

  it <- 0L
  converged <- FALSE
  change <- NA_real_
  current <- merit(beta)
  while (it < ctl$maxit) {
    it <- it + 1L
    w <- weights_at(beta)
    H <- info_at(w)
    s <- score_at(w)
    if (robust) {
      # Newton needs a positive definite H; where the biweight's negative
      # psi' makes it indefinite, use the positive part sum(psi(z) z x x')
      # alone, which is the information of the plain model at weights
      # w * psi(z) / z (and the Jacobian's scale of 1 that goes with it).
      if (inherits(tryCatch(chol(H), error = identity), "error")) {
        H <- variance_information(X, w * psi_over_z(r * sqrt(w)), r)
      } else {
        H <- H / 2
      }
    }
    step <- tryCatch(solve(H, s), error = function(e) NULL)
    if (is.null(step)) {
      warning(sprintf("%s(): the information matrix is singular at iteration %d", fn, it), call. = FALSE)
      break
    }
    for (halving in 0:30) {
      trial <- beta + step
      value <- merit(trial)
      if (is.finite(value) && value <= current) break
      step <- step / 2
    }
    change <- max(abs(step))
    beta <- trial
    current <- value
    if (change <= ctl$tol) {
      converged <- TRUE
      break
    }
  }
  if (!converged) warn_unconverged(fn, it, change)

  w <- weights_at(beta)
  s <- score_at(w)
  H <- info_at(w)
  V <- if (robust) {
    wpsi <- psi_over_z(r * sqrt(w))
    M <- variance_information(X, rep(1, n), wpsi * r^2 * w - 1)  # sum of (psi(z) z - 1)^2 x x'
    Binv <- solve(H / 2)
    Binv %*% M %*% Binv
  } else {
    solve(H / 2)
  }
  dimnames(V) <- list(names(beta), names(beta))
  structure(list(coefficients = beta, vcov = V, sigma2 = 1 / w, score = s,
                 loglik = if (robust) NA_real_ else -0.5 * n * log(2 * pi) - current,
                 method = method, n = n, iterations = it, converged = converged,
                 call = match.call()),
            class = "vekra_varmodel")
}

#' @export
coef.vekra_varmodel <- function(object, ...) object$coefficients

#' @export
vcov.vekra_varmodel <- function(object, ...) object$vcov

#' @export
print.vekra_varmodel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  label <- c(normal = "normal likelihood", huber = "Huber psi, k = 2.5",
             biweight = "biweight psi, c = 6")[[x$method]]
  cat(sprintf("Log-linear variance model (%s), n = %d\n", label, x$n))
  print(x$coefficients, digits = digits)
  print_convergence(x)
  invisible(x)
}

#' @export
summary.vekra_varmodel <- function(object, ...) {
  se <- sqrt(diag(object$vcov))
  z <- object$coefficients / se
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  structure(list(fit = object, coefficients = table), class = "summary.vekra_varmodel")
}

#' @export
print.summary.vekra_varmodel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(x$fit$call)
  cat("\n")
  printCoefmat(x$coefficients, digits = digits)
  if (!is.na(x$fit$loglik)) cat("\nlog-likelihood:", format(x$fit$loglik, digits = digits), "\n")
  print_convergence(x$fit)
  invisible(x)
}
