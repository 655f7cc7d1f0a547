# Linear model with a log-linear model for the variances, fitted jointly:
# generalized least squares for the mean, Newton steps from the native score
# and information for the variances.

#' @importFrom stats .getXlevels coef delete.response dnorm logLik model.frame model.offset
#'   model.weights sigma df.residual deviance formula update
#'   model.matrix model.response na.pass naresid napredict nobs pchisq pt qnorm qt
#'   terms AIC BIC vcov fitted residuals predict anova confint
#' @importFrom graphics abline lines plot
#' @importFrom grDevices devAskNewPage dev.interactive
NULL

#' Fit a linear model whose variances follow covariates or groups
#'
#' The model is \eqn{y_i = x_i^\top\beta + e_i}{y_i = x_i' beta + e_i} with
#' independent \eqn{e_i \sim N(0, \sigma_i^2)}{e_i ~ N(0, sigma_i^2)} and
#' \deqn{\log\sigma_i^2 = z_i^\top\gamma,}{log sigma_i^2 = z_i' gamma,}
#' \eqn{x_i}{x_i} a row of the design of `formula` and \eqn{z_i}{z_i} of
#' `variance`: `~ g` gives every level of a factor its own variance, `~ x`
#' a log-linear trend, `~ g + x` both, `~ 1` (the default) a constant
#' variance, the ordinary linear model.
#'
#' **Estimation.** For given \eqn{\gamma}{gamma} the maximum-likelihood
#' \eqn{\beta}{beta} is the generalized least-squares fit with weights
#' \eqn{w_i = \exp(-z_i^\top\gamma)}{w_i = exp(-z_i' gamma)}. The fit
#' alternates that fit with a Newton step for \eqn{\gamma}{gamma} from the
#' native score \eqn{s = \sum_i (r_i^2 w_i - 1) z_i}{s = sum_i (r_i^2 w_i - 1) z_i}
#' and information \eqn{H = \sum_i r_i^2 w_i z_i z_i^\top}{H = sum_i r_i^2 w_i z_i z_i'}
#' at the residuals \eqn{r = y - X\beta}{r = y - X beta} ([variance_score()],
#' [variance_information()]), halving the step until the profile
#' log-likelihood rises (by a fraction of what its slope predicts). It
#' starts from the least-squares residuals' variance model
#' ([fit_variance_model()]). With `method = "REML"` the objective is the
#' restricted log-likelihood
#' \deqn{\ell_R(\gamma) = \ell(\hat\beta(\gamma), \gamma) + \tfrac p2\log 2\pi - \tfrac12\log|X^\top W X|,}{l_R(gamma) = l(beta(gamma), gamma) + p log(2 pi) / 2 - log|X'WX| / 2,}
#' with \eqn{\ell}{l} the normal log-likelihood: the value that
#' `nlme::gls(method = "REML")` and `logLik(lm(), REML = TRUE)` report. Its score adds
#' \eqn{\sum_i h_i z_i}{sum_i h_i z_i} (the \eqn{h_i}{h_i} the leverages of
#' the weighted fit) to s. The fit has converged when the Newton step for
#' \eqn{\gamma}{gamma} at the returned estimate, \eqn{H^{-1}s}{solve(H, s)},
#' has no element larger than `tol` (the score measured against the
#' information, on the log-variance scale); \eqn{\beta}{beta} is always the
#' weighted least-squares fit at the returned \eqn{\gamma}{gamma}.
#'
#' **Inference.** `vcov(fit)` is \eqn{V = (X^\top W X)^{-1}}{V = solve(X'WX)} at the
#' estimate (the sandwich for robust fits). `vcov(fit, "variance")` is the inverse of the
#' observed information of the profile (or restricted) log-likelihood in
#' \eqn{\gamma}{gamma}: \eqn{H/2}{H / 2} less the part explained by
#' \eqn{\beta}{beta}, \eqn{C^\top(X^\top WX)^{-1}C}{C' solve(X'WX) C} with
#' \eqn{C = \sum_i w_i r_i x_i z_i^\top}{C = sum_i w_i r_i x_i z_i'}, and
#' for REML the second derivative of \eqn{-\frac12\log|X^\top WX|}{-log|X'WX| / 2}.
#'
#' V treats the estimated variances as known; in small samples they are not.
#' So the t tests and intervals of `summary()`, `confint()`, `predict()` and
#' emmeans use V adjusted for the estimated weights (Kackar and Harville's
#' term of Kenward and Roger's adjustment; `vcov(fit, adjusted = TRUE)`) and,
#' for each linear function \eqn{c^\top\beta}{c' beta}, Kenward and Roger's
#' degrees of freedom: Satterthwaite's
#' \eqn{\nu = 2(c^\top Vc)^2/(g^\top A g)}{nu = 2 (c'Vc)^2 / (g' A g)}
#' (g the gradient of \eqn{c^\top V(\gamma)c}{c'V(gamma)c}, A =
#' `vcov(fit, "variance")`) on the adjusted covariance. For one-way data they
#' are Welch's, with a constant variance lm's n - p; see
#' [vekra_heterolm-methods] for the formulas and the alternatives
#' (`df = "satterthwaite"`, `df = "residual"` for gls's intervals).
#'
#' These are derived for variance estimates without bias, and ML's are
#' biased down at O(1/n): a group's ML variance divides its sum of squares
#' by its size, not by its residual df. The restricted likelihood's score
#' is ML's less its expectation, \eqn{\frac12\sum_i h_i z_i}{sum_i h_i z_i / 2}
#' (h the leverages), so an ML fit computes its small-sample inference on
#' the mean at the REML estimate of \eqn{\gamma}{gamma}, reached by Newton
#' steps from the ML one: V, its adjustment, the df and a new observation's
#' variance in prediction intervals are the REML fit's, around the ML
#' estimates (which, with `vcov(fit)` and `vcov(fit, "variance")`, stay
#' ML's, as gls's). An ML fit with a constant variance thus gives lm's
#' intervals, and one-way data Welch's. In `bench/coverage-hetero.md` (2000
#' seeded replicates, `Rscript bench/coverage-hetero.R 2000 3`) 95%
#' intervals for the mean coefficients cover 0.951-0.957 with ML and REML at
#' 5 observations per level of a 4-level factor variance (ML at its own
#' variances 0.89; 0.75-0.81 on n - p with the plug-in V), and 0.949-0.958
#' at n = 50 with a continuous variance covariate. The
#' \eqn{\gamma}{gamma} get Wald z tests, which are large-sample (size 0.15
#' (REML) and 0.26 (ML) for a 4-level factor at n = 20); `anova(fit)` tests
#' each variance term by the restricted likelihood ratio with a Bartlett
#' correction, of size 0.052-0.058 there.
#'
#' `small_sample = TRUE` multiplies `vcov(fit)` of ML and robust fits by
#' \eqn{n/(n - p)}{n / (n - p)}, the factor that `gls(method = "ML")`
#' applies to its `vcov()` (gls's REML covariance, like this one, has none),
#' and so the intervals of `df = "residual"`, which are then gls's. It is a
#' rough correction of the downward bias of ML variances; the default
#' intervals of an ML fit correct that bias through the REML variances
#' (with a constant variance exactly \eqn{n/(n - p)}{n / (n - p)}) and do not
#' apply the factor again.
#'
#' **Offsets and weights.** `offset()` terms in `formula` are known parts of
#' the mean (as in [lm()]); in `variance` known parts of the log variance:
#' `variance = ~ offset(log(v))` makes the variance proportional to v,
#' `gls()`'s `varFixed(~ v)`. Prior `weights` w, as in [lm()], make the
#' variance of row i the model's divided by \eqn{w_i}{w_i} (a variance
#' offset \eqn{-\log w_i}{-log(w_i)}): `gls(weights = varComb(varFixed(~ 1 / w), ...))`.
#'
#' **Relation to `nlme::gls()`.** Writing gls's variance function as
#' \eqn{\sigma^2 g_i^2}{sigma^2 g_i^2}, `variance = ~ g` is
#' `weights = varIdent(form = ~ 1 | g)`, `~ x` is `varExp(form = ~ x)` and
#' `~ g + x` is `varComb(varIdent(form = ~ 1 | g), varExp(form = ~ x))`:
#' the intercept of \eqn{\gamma}{gamma} is \eqn{\log\sigma^2}{log sigma^2}
#' plus the reference level's \eqn{2\log\delta}{2 log delta}, the
#' coefficient of level g is \eqn{2\log(\delta_g/\delta_1)}{2 log(delta_g / delta_1)},
#' and that of x is twice gls's `expon`. Coefficients, log-likelihoods and
#' `vcov()` agree with gls's to its convergence tolerance, for ML and REML.
#'
#' **Robust fits.** `robust = "huber"` or `"biweight"` replaces the normal
#' likelihood by the M-estimating equations of Huber's \eqn{\psi}{psi}
#' (k = 2.5) or the biweight's (c = 6), in the standardized residuals
#' \eqn{z_i = r_i/\sigma_i}{z_i = r_i / sigma_i}:
#' \deqn{\sum_i \psi(z_i)\,x_i/\sigma_i = 0, \qquad \sum_i (\psi(z_i)z_i - 1)\,z_i = 0,}{sum_i psi(z_i) x_i / sigma_i = 0, sum_i (psi(z_i) z_i - 1) z_i = 0,}
#' the second from [robust_variance_score()] and
#' [robust_variance_information()]. Both are the gradient of
#' \eqn{\sum_i (2\rho(z_i) + z_i^\top\gamma)}{sum_i (2 rho(z_i) + z_i' gamma)},
#' which the fit lowers by alternating a Newton step for \eqn{\beta}{beta}
#' (iteratively reweighted least squares where \eqn{\psi'}{psi'} leaves the
#' Jacobian indefinite) and one for \eqn{\gamma}{gamma} (the positive part of
#' the information where needed), each halved until the objective falls,
#' from the maximum-likelihood fit. It has converged when, at the returned
#' estimate, the Newton step for \eqn{\gamma}{gamma} has no element above `tol` and
#' that for \eqn{\beta}{beta} none above `tol` times the coefficient's
#' standard error. By default (`consistent = TRUE`) the variance equation is
#' the one made consistent at the normal model (see [fit_variance_model()]:
#' without it the fitted variances are 1.3% (Huber) and 18.8% (biweight)
#' too small at normal errors). `vcov()` is the sandwich estimate of the
#' joint M-estimator; robust fits have no likelihood, so `logLik()`,
#' `AIC()`, `BIC()` and `anova()` do not apply to them.
#'
#' **Scale.** The fit is equivariant under a rescaling of the response: it
#' is computed on the response divided by a power of two near its largest
#' magnitude (an exact division), and the fit of `y * s` is that of `y` with
#' the mean coefficients (and fitted values, residuals) times s, their
#' covariance times \eqn{s^2}{s^2}, the variance intercept plus
#' \eqn{2\log s}{2 log(s)} and the log-likelihood less
#' \eqn{n\log s}{n log(s)} (\eqn{(n - p)\log s}{(n - p) log(s)} for REML),
#' from 1e-300 to 1e200 and for subnormal data alike. Only `sigma2` and the
#' covariance of the mean coefficients can leave the double range, where
#' those numbers themselves do.
#'
#' Data that leave a parameter without information are errors naming the
#' argument at fault: infinite or missing values (after `na.action`), a
#' design that is not of full column rank or has no more rows than columns,
#' a mean model that fits the response exactly, or residuals that are 0
#' wherever some variance coefficient acts (a group the mean fits
#' exactly), where the likelihood has no maximum. A fit that stops without
#' converging warns and returns `converged = FALSE`.
#'
#' @param formula The mean model, `response ~ terms`.
#' @param variance The variance model, a one-sided formula `~ terms` for the
#'   log variances; `.` stands for the variables of `data` other than the
#'   response.
#' @param data,subset,na.action Where the variables of both formulas are
#'   found, which rows to use, and what to do with missing values, as in
#'   [stats::lm()]; a row missing in either model is dropped from both.
#' @param weights Prior weights, positive, as in [stats::lm()]: the
#'   variance of a row is that of the variance model divided by its weight.
#' @param method `"ML"` or `"REML"` (restricted maximum likelihood, for the
#'   variances; not with `robust`).
#' @param robust `"none"`, `"huber"` or `"biweight"`.
#' @param consistent For a robust fit, make the variance equation consistent
#'   at the normal model.
#' @param small_sample Multiply the covariance of the mean coefficients of
#'   an ML or robust fit by \eqn{n/(n - p)}{n / (n - p)}, as `gls()` does
#'   (`vcov(fit)` and the intervals of `df = "residual"`; the default
#'   intervals correct ML's bias through the REML variances instead).
#' @param contrasts Contrasts for the factors of the mean model, as in
#'   [stats::lm()].
#' @param tol,maxit Convergence tolerance of the Newton step at the
#'   estimate, and largest number of iterations.
#' @param control Settings from [vekra_control()] (`tol`, `maxit`), in place
#'   of the arguments of those names.
#' @param ... Refused: an argument the function does not take is an error
#'   naming it.
#' @return An object of class `"vekra_heterolm"`, a list with
#'   `coefficients` and `vcov` (each a list with parts `mean` and
#'   `variance`), `fitted.values`, `residuals`, `sigma2` (the fitted
#'   variances), `loglik` (NA for robust fits), `df.residual`, `factor`
#'   (of `small_sample`, 1 without it), `method`,
#'   `robust`, `consistent`, `n`, `p`, `q`, `iterations`, `converged`,
#'   `step` (the largest Newton step for \eqn{\gamma}{gamma} at the
#'   estimate), `y`, `call`, `formula` and `variance_formula`, `terms` and
#'   `variance_terms`, `inference` (for ML fits: the REML variance
#'   coefficients, fitted variances and covariances that the mean's
#'   small-sample inference uses; NULL otherwise, or where that fit failed
#'   and the fit's own are used), `offset` (parts `mean` and `variance`),
#'   `prior.weights` (NULL without weights), `model` (the model frame),
#'   `control`, `xlevels`, `contrasts` and `na.action`.
#'
#'   Methods ([vekra_heterolm-methods]): `print`, `summary`, `coef(fit, part = "mean")` (or
#'   `"variance"`), `vcov(fit, part, adjusted)`, `confint(fit, parm, level, part, df)`,
#'   `fitted`, `residuals(fit, type = c("response", "pearson"))`,
#'   `predict(fit, newdata, type = c("response", "variance"), se.fit,
#'   interval = c("none", "confidence", "prediction"), level)`,
#'   `logLik`, `AIC`, `BIC`, `nobs`, `anova(fit)` (likelihood-ratio tests of
#'   the variance terms, Bartlett-corrected), `anova(fit0, fit1, ...)` (likelihood-ratio
#'   tests between nested fits) and `plot(fit, which = 1:2)`. The model
#'   plumbing ([vekra_heterolm-model]): `formula`, `terms`, `model.frame`,
#'   `model.matrix` (each with `part`), `update`, `sigma`, `df.residual`,
#'   `deviance`. `tidy()`, `glance()` and `augment()` give data frames in the broom
#'   convention; they are registered for the generics of the generics
#'   package (re-exported by broom) when that package is loaded, and
#'   emmeans's methods when emmeans is.
#' @seealso [vekra_heterolm-methods], [vekra_heterolm-model];
#'   [fit_variance_model()] for the variance model of given residuals; `vignette("hetero-lm", package = "vekra")`.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(200, 0, 2), g = gl(2, 100, labels = c("a", "b")))
#' d$y <- 1 + 2 * d$x + rnorm(200, sd = exp((-1 + 1.5 * d$x + (d$g == "b")) / 2))
#' fit <- fit_hetero_lm(y ~ x, variance = ~ g + x, data = d)
#' summary(fit)
#' coef(fit, "variance")
#' predict(fit, data.frame(x = c(0.5, 1.5), g = c("a", "b")), type = "variance")
#' anova(fit_hetero_lm(y ~ x, variance = ~ x, data = d), fit)
#' @export
fit_hetero_lm <- function(formula, variance = ~ 1, data, subset, weights, na.action,
                          method = c("ML", "REML"), robust = c("none", "huber", "biweight"),
                          consistent = TRUE, small_sample = FALSE, contrasts = NULL,
                          tol = 1e-8, maxit = 100L, control = NULL, ...) {
  fn <- "fit_hetero_lm"
  use_control(control, fn, c("tol", "maxit"))
  if (...length()) refuse_dots(fn, match.call(expand.dots = FALSE)$...)
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop_arg(fn, "formula", paste("is", if (inherits(formula, "formula")) "a one-sided formula" else kind_of(formula)),
             "a formula response ~ terms is expected")
  }
  if (!inherits(variance, "formula") || length(variance) != 2L) {
    stop_arg(fn, "variance", paste("is", if (inherits(variance, "formula")) "a formula with a response" else kind_of(variance)),
             "a one-sided formula ~ terms is expected")
  }
  variance <- variance_formula(variance, formula, if (missing(data)) NULL else data, fn)
  method <- as_choice(method, c("ML", "REML"), fn, "method")
  robust <- as_choice(robust, c("none", "huber", "biweight"), fn, "robust")
  if (robust != "none" && method == "REML") {
    stop_arg(fn, "method", "is \"REML\" with a robust fit", "\"ML\" is expected: REML is defined for the normal likelihood")
  }
  consistent <- as_flag(consistent, fn, "consistent")
  small_sample <- as_flag(small_sample, fn, "small_sample")
  ctl <- check_control(tol, maxit, fn)

  # one model frame for the variables of both formulas, so that a row
  # missing in either is dropped from both
  both <- formula
  both[[3L]] <- call("+", formula[[3L]], variance[[2L]])
  mf <- fit_frame(match.call(expand.dots = FALSE), both, c("data", "subset", "weights", "na.action"),
                  parent.frame())
  mt <- if (missing(data)) terms(formula) else terms(formula, data = data)
  vt <- terms(variance)
  y <- model.response(mf)
  if (!is.numeric(y) || is.matrix(y)) {
    stop_arg(fn, "formula", sprintf("has a response that is %s", kind_of(y)), "a numeric response is expected")
  }
  y <- as.double(y)
  X <- model.matrix(mt, mf, contrasts)
  Z <- model.matrix(vt, mf)
  check_finite(y, fn, "formula", "finite data are expected", sprintf("the response '%s'", deparse1(formula[[2L]])))
  # offset() terms: known parts of the mean and of the log variance; prior
  # weights w, as in lm(), make the variance of row i that of the model / w_i
  om <- frame_offset(mt, mf, fn, "formula")
  ov <- frame_offset(vt, mf, fn, "variance")
  pw <- prior_weights(model.weights(mf), length(y), fn)
  ov_all <- if (is.null(pw)) ov else ov - log(pw)
  check_finite_columns(X, fn, "formula", "finite data are expected")
  check_finite_columns(Z, fn, "variance", "finite data are expected")
  check_full_rank(X, fn, "formula", "mean design", more_rows = TRUE)
  zq <- check_full_rank(Z, fn, "variance", "variance design")
  cw <- if (robust != "none" && consistent) 1 / variance_consistency[[robust]] else 1

  # The fit is scale-equivariant: it runs on the response divided by a power
  # of two near its largest magnitude (exactly), the log variances in the
  # data's units less the offset 2 log(scale); the mean coefficients and
  # their covariance are mapped back by the scale and its square, the
  # log-likelihood by the Jacobian of the scaling.
  ym <- y - om
  sc <- data_scale(ym)
  fit <- hetero_fit(ym / sc, X, Z, method, robust, cw, ctl, fn, zq, offset = 2 * log(sc) - ov_all)
  if (!fit$converged) warn_unconverged(fn, newton_stopped(fit))
  inference <- if (method == "ML" && robust == "none") {
    hetero_reml_variances(ym / sc, X, Z, fit, ctl, fn, offset = 2 * log(sc) - ov_all, sc = sc)
  }
  if (method == "ML" && robust == "none" && is.null(inference) && fit$converged) {
    warning(sprintf("%s(): the restricted fit from the ML estimate did not converge; the mean's standard errors and df use the ML variances", fn),
            call. = FALSE)
  }

  n <- length(y)
  beta <- fit$beta * sc
  gamma <- fit$gamma
  names(beta) <- colnames(X)
  names(gamma) <- colnames(Z)
  fitted <- drop(X %*% beta) + om
  names(fitted) <- rownames(mf)
  if (!is.na(fit$loglik)) fit$loglik <- fit$loglik - (if (method == "REML") n - ncol(X) else n) * log(sc)
  factor <- if (small_sample && method == "ML") n / (n - ncol(X)) else 1
  Vb <- fit$vcov_mean * sc * sc * factor
  Vg <- fit$vcov_variance
  dimnames(Vb) <- list(names(beta), names(beta))
  dimnames(Vg) <- list(names(gamma), names(gamma))
  structure(list(coefficients = list(mean = beta, variance = gamma),
                 vcov = list(mean = Vb, variance = Vg),
                 fitted.values = fitted, residuals = y - fitted,
                 sigma2 = exp(drop(Z %*% gamma) + ov_all), loglik = fit$loglik,
                 df.residual = n - ncol(X), factor = factor, method = method, robust = robust,
                 consistent = robust != "none" && consistent,
                 n = n, p = ncol(X), q = ncol(Z), iterations = fit$iterations, control = ctl,
                 converged = fit$converged, step = fit$step, inference = inference, y = y, call = match.call(),
                 formula = formula, variance_formula = variance,
                 offset = list(mean = om, variance = ov), prior.weights = pw, model = mf,
                 terms = mt, variance_terms = vt,
                 xlevels = list(mean = .getXlevels(mt, mf), variance = .getXlevels(vt, mf)),
                 contrasts = list(mean = attr(X, "contrasts"), variance = attr(Z, "contrasts")),
                 na.action = attr(mf, "na.action")),
            class = "vekra_heterolm")
}

# Weighted least squares: beta, residuals and an upper triangular R with
# R'R = X'WX, or NULL if X'WX is singular. The normal equations by
# Cholesky, with one step of refinement from the residuals, are several
# times faster than a QR decomposition at large n; where R's condition
# number exceeds 1e4 (so X'WX's exceeds 1e8), the QR decomposition of
# sqrt(W) X is used instead.
weighted_ls <- function(X, y, w) {
  Xw <- X * w
  R <- tryCatch(chol(crossprod(X, Xw)), error = function(e) NULL)
  if (!is.null(R) && 1 / kappa(R, exact = FALSE, triangular = TRUE) > 1e-4) {
    solve_R <- function(b) backsolve(R, backsolve(R, b, transpose = TRUE))
    beta <- drop(solve_R(crossprod(Xw, y)))
    r <- y - drop(X %*% beta)
    beta <- beta + drop(solve_R(crossprod(Xw, r)))
    return(list(beta = beta, r = y - drop(X %*% beta), R = R))
  }
  sw <- sqrt(w)
  q <- qr(X * sw)
  if (q$rank < ncol(X)) return(NULL)
  beta <- qr.coef(q, y * sw)
  list(beta = beta, r = y - drop(X %*% beta), R = qr.R(q))
}

# The fit on matrices: y, full-rank X (n > p) and Z, checked by the caller,
# who passes the QR decomposition of Z. y is the response divided by
# a scale (see fit_hetero_lm()), and the log variances of y are Z gamma -
# offset, offset = 2 log(scale): gamma is in the data's units, beta in y's.
hetero_fit <- function(y, X, Z, method, robust, cw, ctl, fn, zq = qr(Z), offset = 0) {
  n <- nrow(X)
  r0 <- weighted_ls(X, y, rep(1, n))$r
  rms <- sqrt(mean(r0^2))
  if (!(rms > 1e-11 * max(abs(y)))) {
    stop_arg(fn, "formula", "fits the response exactly (every residual is 0)",
             "residual variation is needed to estimate the variances")
  }
  zero <- abs(r0) <= 1e-9 * rms
  if (any(zero)) {
    rk <- qr(Z[!zero, , drop = FALSE])$rank
    if (rk < ncol(Z)) {
      stop_arg(fn, "variance", sprintf("gives a design of rank %d < %d on the %d rows whose residuals are not 0 (the mean model fits %d row%s exactly)",
                                       rk, ncol(Z), sum(!zero), sum(zero), if (sum(zero) == 1L) "" else "s"),
               "every variance coefficient needs rows with residual variation (the likelihood has no maximum)")
    }
  }
  # a constant log variance, then the variance model of the residuals
  one <- which(colSums(Z != 1) == 0)
  level <- log(rms^2) + offset
  flat <- if (length(one) && length(offset) == 1L) {
    replace(numeric(ncol(Z)), one[1L], level)
  } else {
    qr.coef(zq, rep_len(level, n))
  }
  start <- varmodel_iterate(r0, Z, "none", flat, ctl, 1, offset)$coefficients
  ml <- hetero_normal(y, X, Z, method == "REML", start, ctl, fn, log(rms^2), offset)
  if (robust == "none") return(ml)
  hetero_robust(y, X, Z, robust, cw, ml$beta, ml$gamma, ctl, fn, log(rms^2), offset)
}

# The variances behind an ML fit's small-sample inference on the mean: the
# restricted-likelihood estimate of gamma, by Newton steps from the ML
# estimate. ML's variances are biased down at O(1/n) (REML's score is ML's
# less its expectation, sum(h z) / 2 with h the leverages), and V, its
# adjustment and the df are derived for unbiased variances. A list of the
# variance coefficients, fitted variances and the two covariances in the
# data's units; NULL where the restricted fit fails, and the fit's own
# variances are used.
hetero_reml_variances <- function(y, X, Z, fit, ctl, fn, offset, sc) {
  level <- log(mean((y - drop(X %*% fit$beta))^2))
  r <- tryCatch(hetero_normal(y, X, Z, TRUE, fit$gamma, ctl, fn, level, offset),
                error = function(e) NULL)
  if (is.null(r) || !r$converged || anyNA(r$vcov_variance)) return(NULL)
  gamma <- stats::setNames(r$gamma, colnames(Z))
  Vb <- r$vcov_mean * sc * sc
  dimnames(Vb) <- list(colnames(X), colnames(X))
  dimnames(r$vcov_variance) <- list(colnames(Z), colnames(Z))
  list(variance = gamma, sigma2 = exp(drop(Z %*% gamma) - offset) * sc * sc,
       vcov_mean = Vb, vcov_variance = r$vcov_variance)
}

# Maximum (or restricted maximum) likelihood: weighted least squares for
# beta at each gamma, Newton steps in gamma on -2 times the profile (or
# restricted) log-likelihood less its constant,
#   Q(gamma) = sum(eta) + sum(r^2 w) [+ log|X'WX|].
hetero_normal <- function(y, X, Z, reml, gamma, ctl, fn, level, offset = 0) {
  n <- nrow(X)
  p <- ncol(X)
  state <- function(g) {
    eta <- drop(Z %*% g) - offset
    w <- exp(-eta)
    if (!all(is.finite(w)) || !all(w > 0)) return(list(value = Inf))
    ls <- weighted_ls(X, y, w)
    if (is.null(ls)) return(list(value = Inf))
    logdet <- 2 * sum(log(abs(diag(ls$R))))
    value <- sum(eta) + sum(ls$r^2 * w) + if (reml) logdet else 0
    list(gamma = g, eta = eta, w = w, beta = ls$beta, r = ls$r, R = ls$R, value = value)
  }
  # The score of the log-likelihood (half the native score, with the REML
  # term) and the observed information of the profile (restricted)
  # log-likelihood in gamma: the native information H / 2 less the part
  # explained by beta, C' (X'WX)^-1 C with C = sum(w r x z'), and for REML
  # the second derivative of -log|X'WX| / 2, (Z' diag(h) Z - T) / 2 with
  # T[a, b] = tr(B M_a B M_b), M_a = sum(w z_a x x'), B = (X'WX)^-1.
  derivatives <- function(st) {
    w <- st$w
    r <- st$r
    s <- variance_score(Z, w, r)
    H <- variance_information(Z, w, r)
    B <- chol2inv(st$R)
    C <- crossprod(X, Z * (w * r))
    info <- H / 2 - crossprod(C, B %*% C)
    if (reml) {
      h <- w * rowSums((X %*% backsolve(st$R, diag(p)))^2)   # w_i x_i' B x_i
      s <- s + drop(crossprod(Z, h))
      BM <- lapply(seq_len(ncol(Z)), function(a) B %*% crossprod(X, X * (w * Z[, a])))
      Tm <- outer(seq_along(BM), seq_along(BM), Vectorize(function(a, b) sum(BM[[a]] * t(BM[[b]]))))
      info <- info + (crossprod(Z, Z * h) - Tm) / 2
    }
    list(s = s / 2, H = H / 2, info = info, B = B)
  }
  cur <- state(gamma)
  if (!is.finite(cur$value)) {
    stop(sprintf("%s(): the starting variances are not finite; the data's scale is out of range", fn), call. = FALSE)
  }
  it <- 0L
  status <- "maxit"
  step <- NA_real_
  repeat {
    dv <- derivatives(cur)
    # Newton on the profile information where it is positive definite,
    # else on the native information alone (which always is)
    d <- if (is_pd(dv$info)) solve_or_null(dv$info, dv$s) else solve_or_null(dv$H, dv$s)
    step <- if (is.null(d)) NA_real_ else max(abs(d))
    if (!is.na(step) && step <= ctl$tol) {
      status <- "converged"
      break
    }
    if (is.null(d)) {
      status <- "singular"
      break
    }
    if (it >= ctl$maxit) break
    if (step > 5) d <- d * (5 / step)
    # Q is -2 times the log-likelihood: its slope along d is -2 s'd
    trial <- line_search(function(t) state(cur$gamma + t * d), cur$value, 2 * sum(dv$s * d))
    if (is.null(trial)) {
      status <- "stalled"
      break
    }
    cur <- trial
    it <- it + 1L
    check_collapse(cur$eta, level, fn)
  }
  loglik <- if (reml) {
    -0.5 * ((n - p) * log(2 * pi) + cur$value)
  } else {
    -0.5 * (n * log(2 * pi) + cur$value)
  }
  list(beta = cur$beta, gamma = cur$gamma, vcov_mean = dv$B, vcov_variance = invert_or_na(dv$info),
       loglik = loglik, iterations = it, converged = status == "converged", status = status, step = step)
}

# A variance that falls 26 orders of magnitude below the least-squares
# residuals' is going to 0: the mean fits some stratum exactly and the
# likelihood grows without bound.
check_collapse <- function(eta, level, fn) {
  if (min(eta) < level - 60) {
    stop_arg(fn, "variance", sprintf("lets %d fitted variance%s fall towards 0", sum(eta < level - 60),
                                     if (sum(eta < level - 60) == 1L) "" else "s"),
             "a model under which the mean does not fit some rows exactly is expected (the likelihood has no maximum)")
  }
}

# The robust fit: alternating descent on
#   Q(beta, gamma) = sum(2 rho(z)) + sum(eta),  z = (y - X beta) sqrt(w cw),
# from the maximum-likelihood estimate.
hetero_robust <- function(y, X, Z, robust, cw, beta, gamma, ctl, fn, level, offset = 0) {
  state <- function(b, g) {
    eta <- drop(Z %*% g) - offset
    w <- exp(-eta) * cw
    r <- y - drop(X %*% b)
    z <- r * sqrt(w)
    list(beta = b, gamma = g, eta = eta, w = w, r = r, z = z,
         value = sum(twice_rho(z, robust)) + sum(eta))
  }
  # the mean part: u = sum psi(z) sqrt(w) x, the Jacobian of -u and the
  # reweighted least-squares matrix, which is positive definite
  mean_newton <- function(st) {
    u <- drop(crossprod(X, psi_over_z(st$z, robust) * st$z * sqrt(st$w)))
    J <- crossprod(X, X * (psi_prime(st$z, robust) * st$w))
    M <- crossprod(X, X * (psi_over_z(st$z, robust) * st$w))
    full <- solve_or_null(J, u)
    direction <- if (!is.null(full) && is_pd(J)) full else solve_or_null(M, u)
    scale <- sqrt(diag(invert_or_na(M)))
    list(u = u, full = full, direction = direction, scale = scale)
  }
  cur <- state(beta, gamma)
  it <- 0L
  status <- "maxit"
  step <- NA_real_
  repeat {
    mn <- mean_newton(cur)
    vn <- variance_newton(Z, cur$w, cur$r, robust)
    step <- if (is.null(vn$full)) NA_real_ else max(abs(vn$full))
    mean_step <- if (is.null(mn$full)) NA_real_ else max(abs(mn$full) / mn$scale)
    if (!is.na(step) && !is.na(mean_step) && step <= ctl$tol && mean_step <= ctl$tol) {
      status <- "converged"
      break
    }
    if (it >= ctl$maxit) break
    if (is.null(mn$direction) || is.null(vn$direction)) {
      status <- "singular"
      break
    }
    d <- mn$direction
    trial <- line_search(function(t) state(cur$beta + t * d, cur$gamma), cur$value, 2 * sum(mn$u * d))
    if (!is.null(trial)) cur <- trial
    vn <- variance_newton(Z, cur$w, cur$r, robust)
    d <- vn$direction
    if (is.null(d)) {
      status <- "singular"
      break
    }
    big <- max(abs(d))
    if (big > 5) d <- d * (5 / big)
    trial_g <- line_search(function(t) state(cur$beta, cur$gamma + t * d), cur$value, sum(vn$s * d))
    if (is.null(trial) && is.null(trial_g)) {
      status <- "stalled"
      break
    }
    if (!is.null(trial_g)) cur <- trial_g
    it <- it + 1L
    check_collapse(cur$eta, level, fn)
  }

  # sandwich of the stacked estimating functions
  # (psi(z) sqrt(w) x, (psi(z) z - 1) z_var)
  z <- cur$z
  w <- cur$w
  sw <- sqrt(w)
  psi <- psi_over_z(z, robust) * z
  dpsi <- psi_prime(z, robust)
  slope <- sw * (dpsi * z + psi)
  A <- rbind(cbind(crossprod(X, X * (dpsi * w)), crossprod(X, Z * slope) / 2),
             cbind(crossprod(Z, X * slope), robust_variance_information(Z, w, cur$r, robust) / 2))
  U <- cbind(X * (psi * sw), Z * (psi * z - 1))
  Ainv <- invert_or_na(A)
  V <- Ainv %*% crossprod(U) %*% t(Ainv)
  p <- ncol(X)
  ib <- seq_len(p)
  ig <- p + seq_len(ncol(Z))
  list(beta = cur$beta, gamma = cur$gamma, vcov_mean = V[ib, ib, drop = FALSE],
       vcov_variance = V[ig, ig, drop = FALSE], loglik = NA_real_, iterations = it,
       converged = status == "converged", status = status, step = step)
}

# The offset() terms of one formula, from the model frame of both: the sum
# of their columns (0 without any).
frame_offset <- function(tt, mf, fn, arg) {
  at <- attr(tt, "offset")
  if (is.null(at)) return(0)
  vars <- vapply(as.list(attr(tt, "variables"))[-1L][at], deparse1, "")
  out <- 0
  for (v in vars) {
    o <- mf[[v]]
    if (!is.numeric(o) || NCOL(o) != 1L || length(o) != nrow(mf)) {
      stop_arg(fn, arg, sprintf("has an offset '%s' that is %s", v, kind_of(o)),
               "a numeric offset with one value per row is expected")
    }
    check_finite(as.double(o), fn, arg, "finite offsets are expected", sprintf("the offset '%s'", v))
    out <- out + as.double(o)
  }
  out
}

# Prior weights as in lm(): positive and finite, one per row; NULL for none.
prior_weights <- function(w, n, fn) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || is.object(w) || NCOL(w) != 1L || length(w) != n) {
    stop_arg(fn, "weights", paste("is", kind_of(w)), sprintf("a numeric vector of %d positive weights is expected", n))
  }
  w <- as.double(w)
  bad <- !is.finite(w) | !(w > 0)
  if (any(bad)) {
    stop_arg(fn, "weights", sprintf("has %d value%s that %s not positive and finite", sum(bad),
                                     if (sum(bad) == 1L) "" else "s", if (sum(bad) == 1L) "is" else "are"),
             "positive finite weights are expected (drop rows of weight 0 with 'subset')")
  }
  w
}

# Arguments a function does not take (its `...`, unevaluated): refused by
# name, their values never shown.
refuse_dots <- function(fn, dots, topic = fn) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm) || !nzchar(nm[1L])) {
    stop_arg(fn, "...", sprintf("holds an unnamed argument that %s() does not take", fn),
             sprintf("see ?%s for its arguments", topic))
  }
  stop_arg(fn, nm[1L], sprintf("is not an argument of %s()", fn), sprintf("see ?%s for its arguments", topic))
}
