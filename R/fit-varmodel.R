# Log-linear model for the variances of residuals, fitted by Newton steps
# from the score and information of the variance model, and the pieces of
# its iteration that the heteroscedastic linear model shares.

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
#' \eqn{\ell(\beta) = -\frac12\sum_i (\log 2\pi + x_i^\top\beta + r_i^2 w_i)}{l(beta) = -(1/2) sum_i (log(2 pi) + x_i' beta + r_i^2 w_i)};
#' its score is \eqn{\frac12\sum_i (z_i^2 - 1)x_i}{(1/2) sum_i (z_i^2 - 1) x_i}
#' and its observed information \eqn{\frac12\sum_i z_i^2 x_i x_i^\top}{(1/2) sum_i z_i^2 x_i x_i'}.
#' The estimate solves \eqn{\sum_i (z_i^2 - 1)x_i = 0}{sum_i (z_i^2 - 1) x_i = 0},
#' the score equation of a gamma GLM with log link for \eqn{r_i^2}{r_i^2}
#' (the same estimate as `glm(r^2 ~ X - 1, family = Gamma("log"))`). The
#' Newton step is \eqn{H^{-1}s}{solve(H, s)} with the score s of
#' [variance_score()] and the information H of [variance_information()]
#' (both without the factor 1/2), and `vcov()` is the inverse observed
#' information \eqn{2H^{-1}}{2 solve(H)} at the estimate.
#'
#' **Robust fits** (`method = "huber"` or `"biweight"`). The estimate solves
#' \deqn{\sum_i (\psi(z_i) z_i - 1)\,x_i = 0}{sum_i (psi(z_i) z_i - 1) x_i = 0}
#' with Huber's \eqn{\psi}{psi} at \eqn{k = 2.5}{k = 2.5} or the biweight's
#' at \eqn{c = 6}{c = 6}, the score of [robust_variance_score()]. This is
#' the gradient equation of
#' \deqn{Q(\beta) = \sum_i \left(2\rho(z_i) + x_i^\top\beta\right), \qquad \rho' = \psi,}{Q(beta) = sum_i (2 rho(z_i) + x_i' beta), rho' = psi,}
#' (for \eqn{\rho(z) = z^2/2}{rho(z) = z^2 / 2} the normal
#' \eqn{-2\ell}{-2 l} up to a constant), and its Jacobian is
#' \eqn{-\frac12 H}{-H / 2} with H of [robust_variance_information()]
#' (since \eqn{\partial z_i/\partial\beta = -\frac12 z_i x_i}{d z_i / d beta = -z_i x_i / 2}).
#' The fit is a safeguarded Newton descent on Q: the step is
#' \eqn{2H^{-1}s}{2 solve(H, s)} where H is positive definite and
#' otherwise solves with the positive part
#' \eqn{\sum_i \psi(z_i) z_i x_i x_i^\top}{sum_i psi(z_i) z_i x_i x_i'} (the
#' biweight's \eqn{\psi(z)z}{psi(z) z} falls beyond \eqn{|z| = 2\sqrt3}{|z| = 2 sqrt(3)},
#' where H loses definiteness); it is cut to a largest element of 5 and halved
#' until Q falls by a fraction of the decrease its slope predicts. For
#' Huber's \eqn{\psi}{psi} Q is convex and the root unique. The biweight's
#' \eqn{\rho}{rho} is bounded, so that Q falls without bound as the
#' variances go to 0 and the equation can have spurious roots at small
#' variances: the iteration starts from the normal-likelihood fit, whose
#' variances are too large rather than too small when there are outliers,
#' and descends to the nearest local minimum of Q; if that fails it tries
#' again from the squared `mad()` about zero. `vcov()` is the sandwich
#' \eqn{B^{-1} M B^{-1}}{B^-1 M B^-1} with \eqn{B = H/2}{B = H / 2} and
#' \eqn{M = \sum_i (\psi(z_i) z_i - 1)^2 x_i x_i^\top}{M = sum_i (psi(z_i) z_i - 1)^2 x_i x_i'}.
#'
#' *Bias at the normal model, and the consistent option.* The robust
#' equations carry no consistency constant: at normal residuals
#' \eqn{E\,\psi(Z)Z < 1}{E psi(Z) Z < 1}, so the fitted variances are too
#' small by a fixed factor \eqn{a^2}{a^2}, where
#' \eqn{E[\psi(Z/a)\,Z/a] = 1}{E[psi(Z / a) Z / a] = 1}. By numerical
#' integration (checked by simulation in the tests):
#' \tabular{lll}{
#'   \tab \eqn{E\,\psi(Z)Z}{E psi(Z) Z} \tab fitted \eqn{\sigma^2}{sigma^2} / true \eqn{\sigma^2}{sigma^2} (\eqn{a^2}{a^2}) \cr
#'   Huber, k = 2.5 \tab 0.98758 \tab 0.98700 (1.3% low) \cr
#'   biweight, c = 6 \tab 0.84491 \tab 0.81238 (18.8% low)
#' }
#' With an intercept in `X` the bias falls on the intercept alone, which is
#' \eqn{\log a^2}{log a^2} too low (-0.0131 and -0.2078); the other
#' coefficients are unaffected. `consistent = TRUE` solves instead
#' \eqn{\sum_i (\psi(z_i/a) z_i/a - 1)\,x_i = 0}{sum_i (psi(z_i / a) z_i / a - 1) x_i = 0},
#' which holds in expectation at the true variances of normal residuals for
#' any `X`: the same native score and information, called with the weights
#' \eqn{w_i/a^2}{w_i / a^2}. The coefficients, `sigma2`, `score` and `vcov()`
#' are then those of the consistent equation.
#'
#' *Convergence.* The fit has converged when the estimating equation holds
#' at the returned coefficients: the full Newton step computed there,
#' \eqn{J^{-1}s}{solve(J, s)} with the Jacobian J (H, or H/2 for the robust
#' fits), has no element larger than `tol` (the coefficients are on the
#' log-variance scale; the step is the score measured against the
#' information); a last full step is then taken and kept if the step
#' computed after it is no larger. A fit that runs out of iterations, finds no step that
#' lowers the objective, or meets a singular information returns the best
#' coefficients found, with `converged = FALSE` and a warning.
#'
#' *Scale.* The fit of `s * r` is that of `r` with the log-variance
#' coefficients shifted by \eqn{2\log s}{2 log(s)} along the constant (the
#' intercept), the same covariance and the log-likelihood less
#' \eqn{n\log s}{n log(s)}: it is computed on the residuals divided by a
#' power of two near their largest magnitude (exactly), so that no square or
#' weight under- or overflows, for residuals from subnormal to 1e200 and
#' beyond. Only `sigma2` can leave the double range, where the variances
#' themselves do.
#'
#' Residuals that are exactly 0 add nothing to the information: if the rows
#' with non-zero residuals do not give `X` full rank, the likelihood has no
#' maximum (a variance goes to 0) and the call is an error.
#'
#' @param r Numeric vector of residuals (of mean zero under the model), or
#'   a formula `r ~ terms` whose response holds the residuals and whose
#'   right-hand side gives the design, evaluated in `data`.
#' @param X Design matrix of the variance model, one row per residual; by
#'   default an intercept alone. Columns without names are called `X1`,
#'   `X2`, ... by position. Leave it out with a formula.
#' @param method `"normal"` for the normal likelihood, or `"huber"` or
#'   `"biweight"` for the robust versions.
#' @param start Starting coefficients; by default those of a constant log
#'   variance \eqn{\log(\overline{r^2})}{log(mean(r^2))} projected on `X`,
#'   and for the robust methods the normal-likelihood fit from there.
#' @param tol Convergence tolerance on the Newton step at the estimate.
#' @param maxit Largest number of Newton steps.
#' @param control Settings from [vekra_control()] (`tol`, `maxit`), in place
#'   of the arguments of those names.
#' @param ... Refused: an argument the function does not take is an error
#'   naming it.
#' @param consistent For the robust methods, solve the equation made
#'   consistent at the normal model (see Details); ignored for `"normal"`.
#' @param data,subset,na.action With a formula: where its variables are
#'   found, which rows to use, and what to do with missing values, as in
#'   [stats::lm()].
#' @return An object of class `"vekra_varmodel"`: a list with
#'   `coefficients`, `vcov`, `sigma2` (the fitted variances
#'   \eqn{\exp(x_i^\top\beta)}{exp(x_i' beta)}), `score` (the score at the
#'   estimate), `loglik` (normal method only), `method`, `consistent`, `n`,
#'   `p`, `iterations`, `converged`, `step` (the largest element of the
#'   Newton step at the estimate), `call`, and for a formula its `terms`,
#'   `xlevels`, `contrasts` and `na.action`. Methods: `print`, `summary`,
#'   `coef`, `vcov`, `logLik` and `AIC`/`BIC` (normal method), `nobs`, and
#'   `predict(newdata, type = c("variance", "link"))`, where `newdata` is a
#'   data frame for a formula fit and a matrix with the columns of `X`
#'   otherwise.
#' @seealso [variance_score()], [robust_variance_score()], [fit_hetero_lm()]
#'   for the mean and the variances fitted together.
#' @examples
#' set.seed(2)
#' x <- seq(-1, 1, length.out = 200)
#' r <- rnorm(200, sd = exp((0.5 + x) / 2))   # log variance 0.5 + x
#' X <- cbind("(Intercept)" = 1, x = x)
#' fit <- fit_variance_model(r, X)
#' summary(fit)
#' logLik(fit)
#' coef(fit_variance_model(r ~ x, data = data.frame(r, x), method = "huber",
#'                         consistent = TRUE))
#' predict(fit, cbind(1, c(-1, 0, 1)))
#' @export
fit_variance_model <- function(r, X = NULL, method = c("normal", "huber", "biweight"),
                               start = NULL, tol = 1e-8, maxit = 50L, consistent = FALSE,
                               data, subset, na.action, control = NULL, ...) {
  fn <- "fit_variance_model"
  use_control(control, fn, c("tol", "maxit"))
  if (...length()) refuse_dots(fn, match.call(expand.dots = FALSE)$...)
  frame <- NULL
  if (inherits(r, "formula")) {
    if (!is.null(X)) stop_arg(fn, "X", "is given with a formula", "leave it out: the formula gives the design")
    mf <- fit_frame(match.call(expand.dots = FALSE), r, c("data", "subset", "na.action"), parent.frame())
    mt <- attr(mf, "terms")
    if (attr(mt, "response") == 0L) stop_arg(fn, "r", "is a formula without a response", "residuals ~ design is expected")
    X <- model.matrix(mt, mf)
    frame <- list(terms = mt, xlevels = .getXlevels(mt, mf), contrasts = attr(X, "contrasts"),
                  na.action = attr(mf, "na.action"))
    r <- model.response(mf)
    if (!is.numeric(r) || is.object(r)) stop_arg(fn, "r", sprintf("has a response that is %s", kind_of(r)), "numeric residuals are expected")
    r <- as.double(r)
  } else if (!missing(data) || !missing(subset) || !missing(na.action)) {
    stop_arg(fn, "r", paste("is", kind_of(r)), "a formula is expected with 'data', 'subset' or 'na.action'")
  }
  r <- as_real(r, fn, "r")
  n <- length(r)
  check_finite(r, fn, "r", "finite residuals are expected")
  if (n == 0L || all(r == 0)) stop_arg(fn, "r", if (n == 0L) "is empty" else "is 0 everywhere",
                                       "residuals with some spread are expected")
  if (is.null(X)) X <- matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
  X <- as_real_matrix(X, fn, "X")
  if (nrow(X) != n) {
    stop_arg(fn, "X", sprintf("has %d rows", nrow(X)), sprintf("one row per residual (%d) is expected", n))
  }
  colnames(X) <- column_names(X)
  check_finite_columns(X, fn, "X", "a finite design is expected")
  p <- ncol(X)
  check_full_rank(X, fn, "X")
  check_nonzero_support(X, r, fn)
  method <- as_choice(method, c("normal", "huber", "biweight"), fn, "method")
  robust <- if (method == "normal") "none" else method
  consistent <- as_flag(consistent, fn, "consistent")
  ctl <- check_control(tol, maxit, fn)
  if (!is.null(start)) {
    start <- as_real(start, fn, "start", p, "one per column of 'X'")
    check_finite(start, fn, "start", "finite starting coefficients are expected")
  }
  cw <- if (robust != "none" && consistent) 1 / variance_consistency[[robust]] else 1

  # The fit is scale-equivariant: it runs on the residuals divided by a
  # power of two near their largest magnitude (exactly), with the log
  # variances in the data's units less the offset 2 log(scale), so that no
  # square or weight under- or overflows whatever the data's scale. The
  # coefficients, score and covariance are the data's; only sigma2 can
  # leave the double range (where the variances themselves do).
  sc <- data_scale(r)
  offset <- 2 * log(sc)
  r <- r / sc
  flat <- function(level) qr.coef(qr(X), rep(log(level) + offset, n))
  if (robust == "none") {
    fit <- varmodel_iterate(r, X, "none", if (is.null(start)) flat(mean(r^2)) else start, ctl, 1, offset)
  } else if (!is.null(start)) {
    fit <- varmodel_iterate(r, X, robust, start, ctl, cw, offset)
  } else {
    # From the normal-likelihood fit, whose variances are too large rather
    # than too small when there are outliers, so that the robust iteration
    # starts where psi(z) z still rises; if that fails, from the squared
    # mad() about zero.
    normal <- varmodel_iterate(r, X, "none", flat(mean(r^2)), ctl, 1, offset)
    fit <- varmodel_iterate(r, X, robust, normal$coefficients, ctl, cw, offset)
    if (!fit$converged) {
      level <- mad(r, center = 0)^2
      if (level > 0) {
        other <- varmodel_iterate(r, X, robust, flat(level), ctl, cw, offset)
        if (other$converged) fit <- other
      }
    }
  }
  if (!fit$converged) warn_unconverged(fn, newton_stopped(fit))

  beta <- fit$coefficients
  names(beta) <- colnames(X)
  eta <- drop(X %*% beta)
  w <- exp(-(eta - offset)) * cw     # the weights of the scaled residuals
  s <- if (robust == "none") variance_score(X, w, r) else robust_variance_score(X, w, r, robust)
  V <- if (robust == "none") {
    invert_or_na(variance_information(X, w, r) / 2)
  } else {
    z <- r * sqrt(w)
    M <- variance_information(X, rep(1, n), psi_over_z(z, robust) * z^2 - 1)  # sum of (psi(z) z - 1)^2 x x'
    Binv <- invert_or_na(robust_variance_information(X, w, r, robust) / 2)
    Binv %*% M %*% Binv
  }
  dimnames(V) <- list(names(beta), names(beta))
  loglik <- if (robust == "none") {
    -0.5 * (n * log(2 * pi) + sum(eta - offset) + sum(r^2 * w)) - n * log(sc)
  } else NA_real_
  structure(list(coefficients = beta, vcov = V, sigma2 = exp(eta), score = s,
                 loglik = loglik, method = method, consistent = robust != "none" && consistent,
                 n = n, p = p, iterations = fit$iterations, converged = fit$converged,
                 step = fit$step, call = match.call(), terms = frame$terms,
                 xlevels = frame$xlevels, contrasts = frame$contrasts, na.action = frame$na.action),
            class = "vekra_varmodel")
}

# A power of two near the largest magnitude of x (1 when x is 0): dividing
# by it is exact and leaves magnitudes below 2.
data_scale <- function(x) {
  big <- max(abs(x))
  if (!(big > 0) || !is.finite(big)) return(1)
  2^floor(log2(big))
}


is_pd <- function(A) !inherits(tryCatch(chol(A), error = identity), "error")

solve_or_null <- function(A, b) {
  x <- tryCatch(solve(A, b), error = function(e) NULL)
  if (is.null(x) || !all(is.finite(x))) NULL else x
}

invert_or_na <- function(A) {
  V <- solve_or_null(A, diag(nrow(A)))
  if (is.null(V)) matrix(NA_real_, nrow(A), ncol(A)) else V
}

# Residuals that are exactly 0 add nothing to the information; the rows
# with non-zero residuals must determine every variance coefficient.
check_nonzero_support <- function(X, r, fn) {
  nz <- r != 0
  if (all(nz)) return(invisible())
  rk <- qr(X[nz, , drop = FALSE])$rank
  if (rk < ncol(X)) {
    stop_arg(fn, "r", sprintf("is 0 in %d of %d rows, and the other rows give 'X' rank %d < %d",
                              sum(!nz), length(r), rk, ncol(X)),
             "non-zero residuals that identify every variance coefficient are expected (the likelihood has no maximum)")
  }
}

# The Newton quantities of the variance part at weights w (any consistency
# factor included) and residuals r: the score s, the full Newton step
# solve(J, s) with J the Jacobian of -s (NULL if J is singular), and the
# step to take, from a positive definite matrix.
variance_newton <- function(X, w, r, robust) {
  if (robust == "none") {
    s <- variance_score(X, w, r)
    full <- solve_or_null(variance_information(X, w, r), s)
    return(list(s = s, full = full, direction = full))
  }
  s <- robust_variance_score(X, w, r, robust)
  J <- robust_variance_information(X, w, r, robust) / 2
  full <- solve_or_null(J, s)
  direction <- if (!is.null(full) && is_pd(J)) {
    full
  } else {
    # the positive part sum(psi(z) z x x') / 2, which drops the psi' term:
    # the plain information at weights w psi(z) / z
    solve_or_null(variance_information(X, w * psi_over_z(r * sqrt(w), robust), r) / 2, s)
  }
  list(s = s, full = full, direction = direction)
}

# Backtracking along a descent direction: `at(t)` evaluates the objective
# at step length t (a list with `value`); the step is halved until the
# objective falls by 1e-4 of what its slope predicts, or, once that
# decrease is within the rounding of the objective, does not rise.
line_search <- function(at, current, slope, halvings = 40L) {
  noise <- 64 * .Machine$double.eps * max(1, abs(current))
  t <- 1
  for (h in 0:halvings) {
    trial <- at(t)
    v <- trial$value
    if (is.finite(v) && (v <= current - 1e-4 * t * slope || (t * slope <= noise && v <= current + noise))) {
      return(trial)
    }
    t <- t / 2
  }
  NULL
}

# Newton descent on Q(beta) = sum(2 rho(z) + eta) (for the normal model
# sum(eta + r^2 w), -2 log-likelihood less n log(2 pi)); cw multiplies the
# weights (the consistency factor 1 / a^2). The log variances of r are
# X beta - offset: r is the data divided by a scale, offset 2 log(scale).
varmodel_iterate <- function(r, X, robust, beta, ctl, cw = 1, offset = 0) {
  state <- function(b) {
    eta <- drop(X %*% b) - offset
    value <- if (robust == "none") {
      sum(eta) + sum(r^2 * exp(-eta))
    } else {
      sum(twice_rho(r * sqrt(exp(-eta) * cw), robust)) + sum(eta)
    }
    list(beta = b, eta = eta, value = value)
  }
  cur <- state(beta)
  it <- 0L
  status <- if (is.finite(cur$value)) "maxit" else "start"
  step <- NA_real_
  while (status == "maxit") {
    nq <- variance_newton(X, exp(-cur$eta) * cw, r, robust)
    step <- if (is.null(nq$full)) NA_real_ else max(abs(nq$full))
    if (!is.na(step) && step <= ctl$tol) {
      # one more full Newton step (the error falls to about its square),
      # kept if the equation holds there at least as well
      polished <- state(cur$beta + nq$full)
      nq2 <- variance_newton(X, exp(-polished$eta) * cw, r, robust)
      step2 <- if (is.null(nq2$full)) NA_real_ else max(abs(nq2$full))
      if (is.finite(polished$value) && !is.na(step2) && step2 <= step) {
        cur <- polished
        step <- step2
      }
      status <- "converged"
      break
    }
    if (it >= ctl$maxit) break
    d <- nq$direction
    if (is.null(d)) {
      status <- "singular"
      break
    }
    big <- max(abs(d))
    if (big > 5) d <- d * (5 / big)
    trial <- line_search(function(t) state(cur$beta + t * d), cur$value, sum(nq$s * d))
    if (is.null(trial)) {
      status <- "stalled"
      break
    }
    cur <- trial
    it <- it + 1L
  }
  list(coefficients = cur$beta, iterations = it, converged = status == "converged",
       status = status, step = step)
}

#' Methods for variance-model fits
#'
#' Extractors for fits of [fit_variance_model()]: `coef()` the coefficients
#' of the log variances, `vcov()` their covariance (the inverse
#' information, or the sandwich for robust fits), `nobs()`, `logLik()` (for
#' `method = "normal"` only), `predict()` the fitted variances or log
#' variances (`type = "link"`) at the fitted rows or at `newdata`, and
#' `print()` and `summary()` (Wald z tests of the coefficients, which are
#' large-sample): the fit extended by the table of these tests, which takes
#' the place of `coefficients` as in a summary of [lm()], of class
#' `c("summary.vekra_varmodel", "vekra_varmodel")`.
#'
#' @param object,x A fit of [fit_variance_model()].
#' @param newdata New data: a data frame with the formula's variables, or a
#'   design matrix for a fit given `X`.
#' @param type `"variance"` or `"link"` (the log variance).
#' @param digits Digits to print.
#' @param ... Unused.
#' @name vekra_varmodel-methods
#' @examples
#' fit <- fit_variance_model(residuals(lm(dist ~ speed, cars)), model.matrix(~ speed, cars))
#' coef(fit)
#' summary(fit)
#' head(predict(fit))
NULL

#' @rdname vekra_varmodel-methods
#' @export
coef.vekra_varmodel <- function(object, ...) object$coefficients

#' @rdname vekra_varmodel-methods
#' @export
vcov.vekra_varmodel <- function(object, ...) object$vcov

#' @rdname vekra_varmodel-methods
#' @export
nobs.vekra_varmodel <- function(object, ...) object$n

#' @rdname vekra_varmodel-methods
#' @export
logLik.vekra_varmodel <- function(object, ...) {
  if (object$method != "normal") {
    stop(sprintf("logLik(): a fit_variance_model() fit with method = \"%s\" has no likelihood; use method = \"normal\"",
                 object$method), call. = FALSE)
  }
  structure(object$loglik, df = object$p, nobs = object$n, class = "logLik")
}

#' @rdname vekra_varmodel-methods
#' @export
predict.vekra_varmodel <- function(object, newdata = NULL, type = c("variance", "link"), ...) {
  fn <- "predict"
  type <- as_choice(type, c("variance", "link"), fn, "type")
  if (is.matrix(object$coefficients)) object$coefficients <- object$coefficients[, "Estimate"]   # a summary
  if (is.null(newdata)) {
    eta <- log(object$sigma2)
    if (!is.null(object$na.action)) eta <- napredict(object$na.action, eta)
  } else {
    X <- if (!is.null(object$terms)) {
      if (!is.data.frame(newdata) && !is.list(newdata)) {
        stop_arg(fn, "newdata", paste("is", kind_of(newdata)), "a data frame with the formula's variables is expected")
      }
      tt <- delete.response(object$terms)
      m <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels)
      model.matrix(tt, m, contrasts.arg = object$contrasts)
    } else {
      as_real_matrix(newdata, fn, "newdata")
    }
    if (ncol(X) != length(object$coefficients)) {
      stop_arg(fn, "newdata", sprintf("gives %d columns", ncol(X)),
               sprintf("one per coefficient (%d) is expected", length(object$coefficients)))
    }
    eta <- drop(X %*% object$coefficients)
  }
  if (type == "variance") exp(eta) else eta
}

#' @rdname vekra_varmodel-methods
#' @export
print.vekra_varmodel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  label <- if (x$method == "normal") "normal likelihood" else builtin_label(x$method)
  if (isTRUE(x$consistent)) label <- paste0(label, ", consistent at the normal model")
  cat(sprintf("Log-linear variance model (%s), n = %d\n", label, x$n))
  print(x$coefficients, digits = digits)
  print_convergence(x)
  invisible(x)
}

#' @rdname vekra_varmodel-methods
#' @export
summary.vekra_varmodel <- function(object, ...) {
  se <- sqrt(diag(object$vcov))
  z <- object$coefficients / se
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  # the fit extended by its table, which takes the place of the coefficients
  # (as in a summary of lm())
  fit <- unclass(object)
  fit$coefficients <- table
  structure(fit, class = c("summary.vekra_varmodel", class(object)))
}

#' @rdname vekra_varmodel-methods
#' @export
print.summary.vekra_varmodel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(x$call)
  cat("\n")
  printCoefmat(x$coefficients, digits = digits)
  if (!is.na(x$loglik)) cat("\nlog-likelihood:", format(x$loglik, digits = digits), "\n")
  print_convergence(x)
  invisible(x)
}
