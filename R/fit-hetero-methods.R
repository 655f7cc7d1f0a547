# Methods of the heteroscedastic linear model fit: extractors, inference,
# prediction, likelihood-ratio tests, plots and broom-style summaries.

hetero_part <- function(part, fn) as_choice(part, c("mean", "variance"), fn, "part")

#' Methods for joint mean and variance fits
#'
#' Extractors, inference and prediction for fits of [fit_hetero_lm()].
#'
#' **Degrees of freedom.** Tests and intervals for a linear function
#' \eqn{c^\top\beta}{c' beta} of the mean coefficients use t with the
#' covariance adjusted for the estimated variances and Kenward and Roger's
#' degrees of freedom for that function (`df = "kenward-roger"`, the
#' default). With \eqn{V = (X^\top W X)^{-1}}{V = solve(X'WX)}, a function
#' of the variance coefficients \eqn{\gamma}{gamma}, and A =
#' `vcov(fit, "variance")`, Satterthwaite's df are
#' \deqn{\nu = 2 (c^\top V c)^2 / (g^\top A g),}{nu = 2 (c'Vc)^2 / (g' A g),}
#' g the gradient of \eqn{c^\top V c}{c'Vc} in \eqn{\gamma}{gamma} (its
#' element a is \eqn{\sum_i w_i z_{ia} (x_i^\top V c)^2}{sum_i w_i z_ia (x_i' V c)^2}):
#' they measure how well the data determine the variances that
#' \eqn{c^\top\beta}{c' beta} depends on. The adjusted covariance
#' \eqn{V_A = V + 2V\Lambda V}{V_A = V + 2 V Lambda V},
#' \eqn{\Lambda = \sum_{ab} A_{ab}(Q_{ab} - P_a V P_b)}{Lambda = sum_ab A_ab (Q_ab - P_a V P_b)}
#' with \eqn{P_a = X^\top \mathrm{diag}(w z_a) X}{P_a = X' diag(w z_a) X} and
#' \eqn{Q_{ab} = X^\top \mathrm{diag}(w z_a z_b) X}{Q_ab = X' diag(w z_a z_b) X},
#' adds the variance of \eqn{\hat\beta}{beta-hat} due to the estimated
#' weights (Kackar and Harville's term of Kenward and Roger's adjustment;
#' `vcov(fit, adjusted = TRUE)`). For one linear function Kenward and Roger's
#' df are Satterthwaite's formula with \eqn{V_A}{V_A} in place of V (and their
#' scale factor is 1). Where every mean coefficient is estimated from rows
#' of one variance (one-way data `y ~ g`, `variance = ~ g`; a constant
#' variance) the adjustment is 0: for one-way fits the df are Welch's, for
#' a constant variance lm's n - p.
#' `df = "satterthwaite"` uses \eqn{V_A}{V_A} with Satterthwaite's df from V,
#' and `df = "residual"` the plug-in V on n - p df (gls's intervals). Robust
#' fits, whose covariance is a sandwich, use their V on n - p. A prediction
#' interval adds the variance of the new observation under the variance
#' model, \eqn{\exp(z_0^\top\gamma + o_0)/w_0}{exp(z0' gamma + o0) / w0},
#' with the df of the sum by the same formula (its gradient includes that
#' of the new variance), on \eqn{V_A}{V_A} for Kenward-Roger's df as the
#' mean's interval is, on V for Satterthwaite's.
#'
#' For an ML fit, all of this (except `df = "residual"`) is computed at the
#' REML estimate of \eqn{\gamma}{gamma} with its A, around the ML
#' estimates of \eqn{\beta}{beta}: ML's variances are biased down at
#' O(1/n), and the formulas assume they are not (see [fit_hetero_lm()]).
#'
#' Kenward and Roger's adjustment has a second term,
#' \eqn{-\frac14\sum_{ab}A_{ab}R_{ab}}{-1/4 sum_ab A_ab R_ab} in
#' \eqn{\Lambda}{Lambda}, from the second derivatives of the covariance of
#' the data; for log variances \eqn{R_{ab} = Q_{ab}}{R_ab = Q_ab}. It is
#' not applied. It corrects for the curvature of V in \eqn{\gamma}{gamma}
#' as if \eqn{\hat\gamma}{gamma-hat} were unbiased, but a log variance's
#' estimate is biased by as much as that curvature (\eqn{s^2}{s^2} is
#' unbiased for \eqn{\sigma^2}{sigma^2}, \eqn{\log s^2}{log s^2} is
#' not for \eqn{\log\sigma^2}{log sigma^2}); in the group variances
#' themselves, in which the covariance is linear, the term is 0. Applied,
#' it would shrink one-way intervals below Welch's, and it lowers the
#' coverage of the factor-variance design of `bench/coverage-hetero.md`
#' from 0.95 to 0.90 (REML).
#'
#' The variance coefficients get Wald z tests and normal intervals, which are
#' large-sample; the likelihood-ratio test of `anova()` is the better test of
#' a variance term in small samples. It is the restricted likelihood ratio
#' LR of the fit against the fit without the term (for ML fits too: ML's
#' ratio is too liberal in small samples), referred to chi-squared on the
#' term's df d after division by Bartlett's factor
#' \eqn{1 + (\epsilon_1 - \epsilon_0)/d}{1 + (eps1 - eps0) / d}. Here
#' \eqn{\epsilon}{eps} is Lawley's \eqn{O(1/n)}{O(1/n)} term of the mean of
#' the ratio for independent gamma variables (the squared residuals) with
#' shapes \eqn{a_i = (1 - h_i)/2}{a_i = (1 - h_i) / 2} and log-linear means,
#' \deqn{\epsilon = -\tfrac14\sum_i a_i k_{ii}^2 + \tfrac16\sum_{ij} a_i a_j k_{ij}^3 + \tfrac14\sum_{ij} a_i a_j k_{ii} k_{ij} k_{jj},}{eps = -1/4 sum_i a_i k_ii^2 + 1/6 sum_ij a_i a_j k_ij^3 + 1/4 sum_ij a_i a_j k_ii k_ij k_jj,}
#' \eqn{k_{ij} = z_i^\top (Z^\top \mathrm{diag}(a) Z)^{-1} z_j}{k_ij = z_i' solve(Z' diag(a) Z) z_j},
#' for the variance design with (\eqn{\epsilon_1}{eps1}) and without
#' (\eqn{\epsilon_0}{eps0}) the term. For groups of rows this is Bartlett's
#' test of equal variances ([bartlett.test()]) for any mean model, each
#' group's df being \eqn{\sum(1 - h_i)}{sum(1 - h_i)}. At n = 20 its size
#' at the 5% level is 0.058 for a 4-level factor (0.074 uncorrected) and
#' 0.052 for a continuous covariate (0.056). `anova(fit0, fit1)` of two
#' fits is the plain likelihood ratio, as gls's.
#'
#' @param object,x A fit of [fit_hetero_lm()].
#' @param part `"mean"` or `"variance"`: the coefficients of the mean model or
#'   of the log variances.
#' @param adjusted For `vcov()` of the mean part: the covariance adjusted for
#'   the estimated variances (see Degrees of freedom) instead of
#'   \eqn{(X^\top W X)^{-1}}{solve(X'WX)}.
#' @param parm Coefficients, by name or position.
#' @param level Confidence level.
#' @param df For the mean part: `"kenward-roger"` (adjusted covariance,
#'   Kenward and Roger's df per linear function), `"satterthwaite"`
#'   (adjusted covariance, Satterthwaite's df) or `"residual"` (the plug-in
#'   covariance on n - p df).
#' @param type For `residuals()`: `"response"` (raw) or `"pearson"`
#'   (standardized by the fitted standard deviations). For `predict()`:
#'   `"response"` (the mean) or `"variance"` (the variance of an observation).
#' @param newdata Data to predict at (by default the fitted rows); offsets of
#'   either formula are taken from it.
#' @param se.fit Return standard errors and degrees of freedom as well.
#' @param interval `"none"`, `"confidence"` (for the mean, or for the variance
#'   on the log scale with normal quantiles) or `"prediction"` (for a new
#'   observation; `type = "response"` only).
#' @param weights Prior weights of the rows predicted, for prediction
#'   intervals and `type = "variance"`: 1 for new data, the fit's own for its
#'   rows.
#' @param which,ask For `plot()`: the plots (1: standardized residuals
#'   against fitted values; 2: absolute residuals against the fitted
#'   standard deviations), and whether to ask before each.
#' @param test For `anova()` of one fit: `"LRT"` (the default for likelihood
#'   fits: each variance term dropped in turn, the restricted (REML)
#'   likelihood ratio of the two variance models with the fit's mean model,
#'   for ML fits too, whose own likelihood ratio is too liberal in small
#'   samples, with Bartlett's correction; see Degrees of freedom) or
#'   `"Wald"` (the large-sample z tests, as chi-squared per term; the
#'   default for robust fits, which have no likelihood).
#' @param digits Digits to print.
#' @param ... For `anova()`: further fits to compare. Refused elsewhere.
#' @return `predict()`: a vector of predictions, a matrix with columns `fit`,
#'   `lwr`, `upr` for intervals, or with `se.fit = TRUE` a list of `fit`,
#'   `se.fit` and `df` (one per row). `anova()`: a table of tests (for one
#'   fit's likelihood ratios the columns `Df`, `L.Ratio`, `Bartlett`, the
#'   factor, and `Pr(>Chisq)`, that of `L.Ratio / Bartlett`).
#'   `summary()`: an object whose print method shows the fit as
#'   `summary(gls)` does, with the df of each t test.
#' @seealso [vekra_heterolm-model] for the formula, frame, `update()`,
#'   `sigma()` and the emmeans support.
#' @name vekra_heterolm-methods
#' @examples
#' fit <- fit_hetero_lm(dist ~ speed, variance = ~ speed, data = cars, method = "REML")
#' summary(fit)
#' confint(fit)
#' predict(fit, data.frame(speed = c(10, 20)), interval = "prediction")
#' anova(fit)
NULL

#' @rdname vekra_heterolm-methods
#' @export
coef.vekra_heterolm <- function(object, part = c("mean", "variance"), ...) {
  object$coefficients[[hetero_part(part, "coef")]]
}

#' @rdname vekra_heterolm-methods
#' @export
vcov.vekra_heterolm <- function(object, part = c("mean", "variance"), adjusted = FALSE, ...) {
  part <- hetero_part(part, "vcov")
  if (as_flag(adjusted, "vcov", "adjusted") && part == "mean") return(hetero_adjusted_vcov(object))
  object$vcov[[part]]
}

#' @rdname vekra_heterolm-methods
#' @export
nobs.vekra_heterolm <- function(object, ...) object$n

#' @rdname vekra_heterolm-methods
#' @export
fitted.vekra_heterolm <- function(object, ...) napredict(object$na.action, object$fitted.values)

#' @rdname vekra_heterolm-methods
#' @export
residuals.vekra_heterolm <- function(object, type = c("response", "pearson"), ...) {
  type <- as_choice(type, c("response", "pearson"), "residuals", "type")
  r <- object$residuals
  if (type == "pearson") r <- r / sqrt(object$sigma2)
  naresid(object$na.action, r)
}

#' @rdname vekra_heterolm-methods
#' @export
logLik.vekra_heterolm <- function(object, ...) {
  if (object$robust != "none") {
    stop(sprintf("logLik(): a robust fit (robust = \"%s\") has no likelihood", object$robust), call. = FALSE)
  }
  # as logLik.gls: the REML likelihood is that of the n - p error contrasts
  structure(object$loglik, df = object$p + object$q,
            nobs = object$n - if (object$method == "REML") object$p else 0L, class = "logLik")
}

# Satterthwaite's degrees of freedom of linear functions L beta of the mean
# coefficients (the rows of L), plus, for predictions of new observations,
# their variances s0 (with gradient G0 in gamma): with V(gamma) =
# (X'WX)^-1, the variance of c'beta is v = c'Vc + s0, its gradient in gamma
# g_a = sum_i w_i z_ia u_i^2 + G0_a, u = X V c, and nu = 2 v^2 / (g' A g),
# A the covariance of gamma. For one-way data (y ~ g, variance ~ g, REML)
# this is Welch's df. Robust fits, whose covariance is a sandwich, keep the
# residual degrees of freedom.
hetero_satterthwaite <- function(object, L, s0 = NULL, G0 = NULL, V = NULL) {
  L <- matrix(L, ncol = object$p)
  if (object$robust != "none") return(rep(as.double(object$df.residual), nrow(L)))
  inf <- hetero_inference(object)
  A <- inf$vcov_variance
  if (anyNA(A)) return(rep(as.double(object$df.residual), nrow(L)))
  X <- hetero_design(object, "mean")
  Z <- hetero_design(object, "variance")
  if (is.null(V)) V <- inf$vcov_mean
  w <- 1 / inf$sigma2
  VL <- V %*% t(L)                # p x m
  U <- X %*% VL                   # n x m
  v <- colSums(t(L) * VL)
  G <- crossprod(Z, (sqrt(w) * U)^2)   # q x m; w U^2, whose U^2 alone can overflow
  if (!is.null(s0)) {
    v <- v + s0
    G <- G + t(G0)
  }
  # 2 v^2 / (G' A G) with G relative to v, whose square can leave the
  # double range where v itself does not (the data's units)
  G <- G / rep(v, each = nrow(G))
  den <- colSums(G * (A %*% G))
  nu <- 2 / den
  nu[!is.finite(nu) | !(den > 0)] <- Inf
  unname(nu)
}

# The df of the mean part (robust fits have n - p whichever is asked for).
hetero_df_choice <- function(df, fn) as_choice(df, c("kenward-roger", "satterthwaite", "residual"), fn, "df")

# Degrees of freedom of the linear functions L beta (rows of L), and of
# predictions with new-observation variances s0. For one linear function
# Kenward and Roger's df are Satterthwaite's formula with the adjusted
# covariance in place of V (their A1 and A2 coincide for a rank-one
# hypothesis, their scale factor is 1); a prediction of a new observation
# takes the same formula for the adjusted variance of its mean plus s0.
hetero_df <- function(object, L, df, s0 = NULL, G0 = NULL) {
  L <- matrix(L, ncol = object$p)
  switch(df,
         residual = rep(as.double(object$df.residual), nrow(L)),
         satterthwaite = hetero_satterthwaite(object, L, s0, G0),
         `kenward-roger` = hetero_satterthwaite(object, L, s0, G0, V = hetero_adjusted_vcov(object)))
}

# The variances that the mean's small-sample inference is computed at: for
# ML fits those of the restricted likelihood (see hetero_reml_variances()),
# else (and where that fit failed) the fit's own, without the small_sample
# factor. A list of the variance coefficients, the fitted variances,
# V = (X'WX)^-1 and the covariance A of the variance coefficients.
hetero_inference <- function(object) {
  object$inference %||%
    list(variance = object$coefficients$variance, sigma2 = object$sigma2,
         vcov_mean = object$vcov$mean / object$factor, vcov_variance = object$vcov$variance)
}

# The covariance of the mean coefficients with the Kackar-Harville
# adjustment for the estimated variances (the first term of Kenward and
# Roger's adjustment): V + 2 V Lambda V with
#   Lambda = sum_ab A_ab (Q_ab - P_a V P_b),
# P_a = X' dW/dgamma_a X = -X' diag(w z_a) X and
# Q_ab = X' dW/dgamma_a W^-1 dW/dgamma_b X = X' diag(w z_a z_b) X. It is 0
# where each mean coefficient is estimated from rows of one variance (the
# one-way model, a constant variance); robust fits keep their sandwich.
# Kenward and Roger's second-derivative term, -1/4 sum_ab A_ab R_ab with
# R_ab = X'W (d2 Sigma / dgamma_a dgamma_b) W X, is here R_ab = Q_ab and is
# left out: it is the curvature of V in log variances, whose estimates are
# biased (E log s^2 < log sigma^2) by as much as that curvature; in the
# group variances themselves, in which Sigma is linear, it is 0. With it,
# one-way fits would lose Welch's intervals and the factor-variance design
# of bench/coverage-hetero.R covers 0.90 instead of 0.95 (REML).
hetero_adjusted_vcov <- function(object) {
  if (object$robust != "none") return(object$vcov$mean)
  inf <- hetero_inference(object)
  V0 <- inf$vcov_mean
  A <- inf$vcov_variance
  if (anyNA(A)) return(V0)
  X <- hetero_design(object, "mean")
  Z <- hetero_design(object, "variance")
  w <- 1 / inf$sigma2
  q <- ncol(Z)
  P <- lapply(seq_len(q), function(a) crossprod(X, X * (w * Z[, a])))
  Lambda <- matrix(0, ncol(X), ncol(X))
  for (a in seq_len(q)) for (b in seq_len(q)) {
    Lambda <- Lambda + A[a, b] * (crossprod(X, X * (w * Z[, a] * Z[, b])) - P[[a]] %*% V0 %*% P[[b]])
  }
  out <- V0 + 2 * V0 %*% Lambda %*% V0
  out <- (out + t(out)) / 2
  dimnames(out) <- dimnames(object$vcov$mean)
  out
}

# The covariance behind the mean part's tests and intervals: adjusted with
# Kenward-Roger's or Satterthwaite's df, as fitted with the residual df.
hetero_vcov_mean <- function(object, df) {
  if (df == "residual") object$vcov$mean else hetero_adjusted_vcov(object)
}

# The designs of the fitted rows, from the stored model frame.
hetero_design <- function(object, part) {
  tt <- if (part == "mean") object$terms else object$variance_terms
  model.matrix(tt, object$model, contrasts.arg = object$contrasts[[part]])
}

# Estimates, standard errors and tests of one part: t for the mean (on
# Satterthwaite's df per coefficient, or the residual df n - p), Wald z
# (large-sample) for the variance coefficients.
hetero_table <- function(object, part, df = "kenward-roger") {
  est <- object$coefficients[[part]]
  se <- sqrt(diag(if (part == "mean") hetero_vcov_mean(object, df) else object$vcov[[part]]))
  stat <- est / se
  if (part == "mean") {
    nu <- hetero_df(object, diag(length(est)), df)
    p <- 2 * pt(-abs(stat), nu)
    tab <- cbind(est, se, stat, p)
    colnames(tab) <- c("Estimate", "Std. Error", "t value", "Pr(>|t|)")
    attr(tab, "df") <- stats::setNames(nu, names(est))
  } else {
    p <- 2 * pnorm(-abs(stat))
    tab <- cbind(est, se, stat, p)
    colnames(tab) <- c("Estimate", "Std. Error", "z value", "Pr(>|z|)")
  }
  tab
}

#' @rdname vekra_heterolm-methods
#' @export
confint.vekra_heterolm <- function(object, parm, level = 0.95, part = c("mean", "variance"),
                                   df = c("kenward-roger", "satterthwaite", "residual"), ...) {
  fn <- "confint"
  refuse_dots(fn, match.call(expand.dots = FALSE)$..., "confint.vekra_heterolm")
  part <- hetero_part(part, fn)
  df <- hetero_df_choice(df, fn)
  level <- as_level(level, fn)
  est <- object$coefficients[[part]]
  se <- sqrt(diag(if (part == "mean") hetero_vcov_mean(object, df) else object$vcov[[part]]))
  if (missing(parm)) parm <- names(est)
  else if (is.numeric(parm)) parm <- names(est)[parm]
  if (anyNA(parm) || !all(parm %in% names(est))) {
    stop_arg(fn, "parm", "names coefficients that the part does not have", sprintf("names or positions among %s are expected", paste(names(est), collapse = ", ")))
  }
  a <- (1 - level) / 2
  q <- if (part == "mean") {
    nu <- hetero_df(object, diag(length(est))[match(parm, names(est)), , drop = FALSE], df)
    qt(1 - a, nu)
  } else {
    qnorm(1 - a)
  }
  ci <- cbind(est[parm] - q * se[parm], est[parm] + q * se[parm])
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3)))
  ci
}

as_level <- function(level, fn, arg = "level") {
  level <- as_real_scalar(level, fn, arg)
  if (!(level > 0 && level < 1)) stop_arg(fn, arg, sprintf("is %s", format(level)), "a number between 0 and 1 is expected")
  level
}

# The design, offset and row names of one part at new data (NULL: the
# fitted rows).
hetero_newdesign <- function(object, part, newdata, fn) {
  if (is.null(newdata)) {
    D <- hetero_design(object, part)
    return(list(D = D, offset = rep_len(object$offset[[part]], nrow(D)), rows = rownames(object$model)))
  }
  if (!is.data.frame(newdata) && !is.list(newdata)) {
    stop_arg(fn, "newdata", paste("is", kind_of(newdata)), "a data frame with the model's variables is expected")
  }
  tt <- delete.response(if (part == "mean") object$terms else object$variance_terms)
  m <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels[[part]])
  D <- model.matrix(tt, m, contrasts.arg = object$contrasts[[part]])
  off <- model.offset(m)
  list(D = D, offset = if (is.null(off)) numeric(nrow(D)) else as.double(off), rows = rownames(m))
}

#' @rdname vekra_heterolm-methods
#' @export
predict.vekra_heterolm <- function(object, newdata = NULL, type = c("response", "variance"),
                                   se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                                   level = 0.95, weights = NULL, df = c("kenward-roger", "satterthwaite", "residual"), ...) {
  fn <- "predict"
  refuse_dots(fn, match.call(expand.dots = FALSE)$..., "predict.vekra_heterolm")
  type <- as_choice(type, c("response", "variance"), fn, "type")
  se.fit <- as_flag(se.fit, fn, "se.fit")
  interval <- as_choice(interval, c("none", "confidence", "prediction"), fn, "interval")
  level <- as_level(level, fn)
  df <- hetero_df_choice(df, fn)
  if (type == "variance" && interval == "prediction") {
    stop_arg(fn, "interval", "is \"prediction\" with type = \"variance\"",
             "\"none\" or \"confidence\" is expected: the variance is a parameter, not an observation")
  }
  if (is.null(newdata) && !se.fit && interval == "none") {
    out <- if (type == "response") object$fitted.values else object$sigma2
    return(napredict(object$na.action, out))
  }
  # the variance model is needed for variances and prediction intervals only
  need_var <- type == "variance" || interval == "prediction"
  vz <- if (need_var) hetero_newdesign(object, "variance", newdata, fn)
  nd_rows <- if (need_var) nrow(vz$D) else NA_integer_
  # prior weights of the rows predicted: the fit's own for its rows, 1 (or
  # `weights`) for new ones
  if (is.null(weights)) {
    weights <- if (is.null(newdata) && !is.null(object$prior.weights)) object$prior.weights else 1
  }
  if (need_var && (!is.numeric(weights) || is.object(weights) || !(length(weights) %in% c(1L, nd_rows)) ||
                   anyNA(weights) || !all(is.finite(weights) & weights > 0))) {
    stop_arg(fn, "weights", paste("is", kind_of(weights), "or holds values that are not positive and finite"),
             "positive finite prior weights, one or one per row predicted, are expected")
  }
  if (need_var) {
    Z0 <- vz$D
    eta_v <- drop(Z0 %*% object$coefficients$variance) + vz$offset - log(rep_len(as.double(weights), nrow(Z0)))
    out_rows <- vz$rows
  }
  if (type == "variance") {
    fit <- exp(eta_v)
    se_eta <- sqrt(rowSums((Z0 %*% object$vcov$variance) * Z0))
    se <- fit * se_eta   # delta method from the log scale
    nu <- rep(Inf, length(fit))
    if (interval == "confidence") {
      q <- qnorm(1 - (1 - level) / 2)
      fit <- cbind(fit = fit, lwr = exp(log(fit) - q * se_eta), upr = exp(log(fit) + q * se_eta))
    }
  } else {
    mz <- hetero_newdesign(object, "mean", newdata, fn)
    D <- mz$D
    out_rows <- mz$rows
    fit <- drop(D %*% object$coefficients$mean) + mz$offset
    se <- sqrt(rowSums((D %*% hetero_vcov_mean(object, df)) * D))
    # the new observation's variance at the variances of the mean's inference
    s0 <- if (interval == "prediction") {
      if (df == "residual") exp(eta_v) else exp(eta_v + drop(Z0 %*% (hetero_inference(object)$variance - object$coefficients$variance)))
    }
    nu <- hetero_df(object, D, df, s0, if (is.null(s0)) NULL else Z0 * s0)
    if (interval != "none") {
      width <- qt(1 - (1 - level) / 2, nu) * sqrt(se^2 + if (is.null(s0)) 0 else s0)
      fit <- cbind(fit = fit, lwr = fit - width, upr = fit + width)
    }
  }
  if (is.matrix(fit)) rownames(fit) <- out_rows else names(fit) <- out_rows
  names(se) <- names(nu) <- out_rows
  if (is.null(newdata)) {
    fit <- napredict(object$na.action, fit)
    se <- napredict(object$na.action, se)
    nu <- napredict(object$na.action, nu)
  }
  if (!se.fit) return(fit)
  list(fit = fit, se.fit = se, df = nu)
}

#' @rdname vekra_heterolm-methods
#' @export
print.vekra_heterolm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(hetero_title(x), "\n", sep = "")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Mean coefficients:\n")
  print(x$coefficients$mean, digits = digits)
  cat("Log-variance coefficients:\n")
  print(x$coefficients$variance, digits = digits)
  if (!is.na(x$loglik)) cat(sprintf("%s log-likelihood: %s\n", x$method, format(x$loglik, digits = digits)))
  cat(sprintf("Residual standard deviation at the reference: %s; degrees of freedom: %d total, %d residual\n",
              format(hetero_sigma_reference(x), digits = digits), x$n, x$df.residual))
  print_convergence(x)
  invisible(x)
}

hetero_title <- function(x) {
  how <- switch(x$robust, none = x$method, huber = "Huber psi, k = 2.5", biweight = "biweight psi, c = 6")
  if (isTRUE(x$consistent)) how <- paste0(how, ", consistent at the normal model")
  sprintf("Linear model with log-linear variances (%s), n = %d", how, x$n)
}

# exp(gamma_0 / 2): the standard deviation where every variance covariate is
# 0 (at the reference levels of factors), without offsets or weights.
hetero_sigma_reference <- function(x) {
  g <- x$coefficients$variance
  if ("(Intercept)" %in% names(g)) unname(exp(g[["(Intercept)"]] / 2)) else 1
}

#' @rdname vekra_heterolm-methods
#' @export
summary.vekra_heterolm <- function(object, df = c("kenward-roger", "satterthwaite", "residual"), ...) {
  refuse_dots("summary", match.call(expand.dots = FALSE)$..., "summary.vekra_heterolm")
  df <- hetero_df_choice(df, "summary")
  structure(list(fit = object, mean = hetero_table(object, "mean", df),
                 variance = hetero_table(object, "variance"), df = df),
            class = "summary.vekra_heterolm")
}

#' @rdname vekra_heterolm-methods
#' @export
print.summary.vekra_heterolm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit <- x$fit
  cat(hetero_title(fit), "\n\n", sep = "")
  print(fit$call)
  if (!is.na(fit$loglik)) {
    ll <- logLik(fit)
    cat("\n")
    print(data.frame(AIC = AIC(ll), BIC = BIC(ll), logLik = as.numeric(ll), row.names = ""), digits = digits)
  }
  cat("\nVariance model (log variance), Wald z tests (large-sample; see anova() for likelihood-ratio tests):\n")
  printCoefmat(x$variance, digits = digits)
  cat(sprintf("\nMean model, t tests on %s%s:\n",
              switch(x$df, residual = "the residual degrees of freedom",
                     satterthwaite = "Satterthwaite's degrees of freedom",
                     `kenward-roger` = "Kenward-Roger's degrees of freedom"),
              if (x$df != "residual" && !is.null(fit$inference)) ", standard errors and df at the REML variances" else ""))
  tab <- x$mean
  nu <- attr(tab, "df")
  attr(tab, "df") <- NULL
  shown <- cbind(tab[, 1:2, drop = FALSE], df = nu, tab[, 3:4, drop = FALSE])
  printCoefmat(shown, digits = digits, cs.ind = 1:2, tst.ind = 4L, dig.tst = digits)
  r <- fit$residuals / sqrt(fit$sigma2)
  q <- stats::quantile(r, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
  cat("\nStandardized residuals:\n")
  print(stats::setNames(q, c("Min", "Q1", "Med", "Q3", "Max")), digits = digits)
  cat(sprintf("\nResidual standard deviation at the reference: %s\n", format(hetero_sigma_reference(fit), digits = digits)))
  cat(sprintf("Number of observations: %d\n", fit$n))
  cat(sprintf("Residual degrees of freedom: %d\n", fit$df.residual))
  print_convergence(fit)
  invisible(x)
}

#' @rdname vekra_heterolm-methods
#' @export
anova.vekra_heterolm <- function(object, ..., test = c("LRT", "Wald")) {
  fn <- "anova"
  fits <- c(list(object), list(...))
  test_given <- !missing(test)
  test <- as_choice(test, c("LRT", "Wald"), fn, "test")
  if (length(fits) < 2L) {
    if (!test_given && object$robust != "none") test <- "Wald"
    return(hetero_anova_terms(object, test))
  }
  mc <- match.call(expand.dots = FALSE)
  labels <- vapply(c(list(mc$object), as.list(mc$...)), function(e) paste(deparse(e), collapse = " "), "")
  if (test_given && test != "LRT") {
    stop_arg(fn, "test", "is \"Wald\" with several fits", "\"LRT\" is expected: fits are compared by their likelihoods")
  }
  for (i in seq_along(fits)) {
    f <- fits[[i]]
    if (!inherits(f, "vekra_heterolm")) stop_arg(fn, labels[i], paste("is", kind_of(f)), "a fit_hetero_lm() fit is expected")
    if (f$robust != "none") stop_arg(fn, labels[i], "is a robust fit", "likelihood fits (robust = \"none\") are expected")
    if (f$method != object$method) stop_arg(fn, labels[i], sprintf("is a %s fit", f$method), sprintf("every fit %s like the first", object$method))
    if (!identical(f$y, object$y)) stop_arg(fn, labels[i], "is fitted to other data", "fits of the same response to the same rows are expected")
    if (object$method == "REML" && !identical(names(f$coefficients$mean), names(object$coefficients$mean))) {
      stop_arg(fn, labels[i], "has another mean model", "REML fits compare variance models with the same mean model; refit with method = \"ML\"")
    }
  }
  ll <- lapply(fits, logLik)
  df <- vapply(ll, attr, 0, "df")
  o <- order(df)
  fits <- fits[o]; ll <- ll[o]; df <- df[o]; labels <- labels[o]
  value <- vapply(ll, as.numeric, 0)
  stat <- c(NA, 2 * diff(value))
  ddf <- c(NA, diff(df))
  pval <- ifelse(ddf > 0, pchisq(stat, ddf, lower.tail = FALSE), NA_real_)
  # each fit against the one before it
  tab <- data.frame(Df = df, AIC = vapply(ll, AIC, 0), BIC = vapply(ll, BIC, 0), logLik = value,
                    L.Ratio = stat, `Chi Df` = ddf, `Pr(>Chisq)` = pval, row.names = labels,
                    check.names = FALSE)
  structure(tab, heading = sprintf("Likelihood-ratio tests of nested fits (%s), each against the one above\n",
                                   object$method),
            class = c("anova", "data.frame"))
}

#' @rdname vekra_heterolm-methods
#' @export
plot.vekra_heterolm <- function(x, which = 1:2, ask = length(which) > 1L && dev.interactive(), ...) {
  fn <- "plot"
  if (!is.numeric(which) || !length(which) || anyNA(which) || !all(which %in% 1:2)) {
    stop_arg(fn, "which", paste("is", kind_of(which)), "a subset of 1:2 is expected")
  }
  if (ask) {
    old <- devAskNewPage(TRUE)
    on.exit(devAskNewPage(old))
  }
  sd <- sqrt(x$sigma2)
  if (1 %in% which) {
    plot(x$fitted.values, x$residuals / sd, xlab = "Fitted values", ylab = "Standardized residuals",
         main = "Standardized residuals against fitted values", ...)
    abline(h = c(-2, 0, 2), lty = c(3, 2, 3))
  }
  if (2 %in% which) {
    o <- order(sd)
    plot(sd, abs(x$residuals), xlab = "Fitted standard deviation", ylab = "Absolute residuals",
         main = "Fitted variance function", ...)
    # E|e| = sigma sqrt(2 / pi) for normal errors
    lines(sd[o], sd[o] * sqrt(2 / pi), lty = 2)
  }
  invisible(x)
}

# broom-style summaries; registered for generics::tidy() and
# generics::glance() in .onLoad (R/zzz.R).
tidy.vekra_heterolm <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  parts <- lapply(c("mean", "variance"), function(part) {
    tab <- hetero_table(x, part)
    out <- data.frame(component = part, term = rownames(tab), estimate = tab[, 1L],
                      std.error = tab[, 2L], statistic = tab[, 3L], p.value = tab[, 4L],
                      row.names = NULL, stringsAsFactors = FALSE)
    if (isTRUE(conf.int)) {
      ci <- confint.vekra_heterolm(x, level = conf.level, part = part)
      out$conf.low <- unname(ci[, 1L])
      out$conf.high <- unname(ci[, 2L])
    }
    out
  })
  do.call(rbind, parts)
}

glance.vekra_heterolm <- function(x, ...) {
  ll <- if (x$robust == "none") logLik(x) else NA_real_
  data.frame(nobs = x$n, df = x$p + x$q, df.residual = x$df.residual,
             logLik = as.numeric(ll),
             AIC = if (x$robust == "none") AIC(ll) else NA_real_,
             BIC = if (x$robust == "none") BIC(ll) else NA_real_,
             method = x$method, robust = x$robust, converged = x$converged,
             iterations = x$iterations, stringsAsFactors = FALSE)
}

# anova() of one fit: a test of each term of the variance model, by default
# the restricted (REML) likelihood ratio of the fit against the fit without
# the term, both with the fit's mean model (for ML fits as well: ML's
# likelihood ratio rejects too often in small samples, its variances being
# biased by the mean's p parameters), else the large-sample Wald
# chi-squared.
hetero_anova_terms <- function(object, test) {
  fn <- "anova"
  if (test == "LRT" && object$robust != "none") {
    stop_arg(fn, "test", sprintf("is \"LRT\" for a robust fit (robust = \"%s\")", object$robust),
             "\"Wald\" is expected: a robust fit has no likelihood")
  }
  Z <- hetero_design(object, "variance")
  assign <- attr(Z, "assign")
  labels <- attr(object$variance_terms, "term.labels")
  if (!length(labels)) {
    stop_arg(fn, "object", "has a constant variance model", "a fit whose variance model has terms to test, or two fits to compare")
  }
  if (test == "LRT") {
    full <- if (object$method == "REML") object$loglik else hetero_refit_loglik(object, Z, "REML")
    shape <- hetero_residual_shapes(object)
    eps_full <- bartlett_term(Z, shape)
  }
  rows <- lapply(seq_along(labels), function(k) {
    cols <- which(assign == k)
    if (test == "Wald") {
      g <- object$coefficients$variance[cols]
      A <- object$vcov$variance[cols, cols, drop = FALSE]
      stat <- sum(g * solve(A, g))
      return(c(Df = length(cols), stat = stat, p = pchisq(stat, length(cols), lower.tail = FALSE)))
    }
    stat <- 2 * (full - hetero_refit_loglik(object, Z[, -cols, drop = FALSE], "REML"))
    bartlett <- 1 + (eps_full - bartlett_term(Z[, -cols, drop = FALSE], shape)) / length(cols)
    if (!is.finite(bartlett) || bartlett <= 0) bartlett <- 1
    c(Df = length(cols), stat = stat, bartlett = bartlett,
      p = pchisq(stat / bartlett, length(cols), lower.tail = FALSE))
  })
  tab <- as.data.frame(do.call(rbind, rows), row.names = labels)
  names(tab) <- if (test == "LRT") c("Df", "L.Ratio", "Bartlett", "Pr(>Chisq)") else c("Df", "Chisq", "Pr(>Chisq)")
  structure(tab, heading = if (test == "LRT") {
    paste0("Restricted (REML) likelihood-ratio tests of the variance terms, each dropped from the full variance model;\n",
           "p-values of L.Ratio / Bartlett on chi-squared\n")
  } else {
    sprintf("Wald (large-sample, %s) tests of the variance terms, each dropped from the full variance model\n", object$method)
  }, class = c("anova", "data.frame"))
}

# Shapes of the squared residuals as gamma variables, (1 - h_i) / 2 with h
# the leverages of the weighted mean fit at the variances of inference: a
# group of rows carries its residual df, sum(1 - h), as in Bartlett's test.
hetero_residual_shapes <- function(object) {
  inf <- hetero_inference(object)
  X <- hetero_design(object, "mean")
  h <- rowSums((X %*% inf$vcov_mean) * X) / inf$sigma2
  pmax(1 - h, 0) / 2
}

# Lawley's O(1/n) term of the expected log-likelihood ratio for the log-linear
# model of independent gamma variables with shapes a and log means Z gamma
# (the Fisher information Z' diag(a) Z does not depend on gamma):
#   eps = -1/4 sum_i a_i m_i^2 + 1/6 sum_ij a_i a_j k_ij^3 + 1/4 u' K u,
# K = (Z' diag(a) Z)^-1, k_ij = z_i' K z_j, m_i = k_ii, u = sum_i a_i m_i z_i.
# The likelihood ratio of two nested variance models has mean
# df + eps(full) - eps(reduced) to that order; divided by 1 + (eps(full) -
# eps(reduced)) / df it is Bartlett's test for groups of rows. The cubic
# sum is that of the third-moment array T_rst = sum_i a_i z_ir z_is z_it
# against its transform by K in each index.
bartlett_term <- function(Z, a) {
  q <- ncol(Z)
  if (!q) return(0)
  K <- tryCatch(solve(crossprod(Z, Z * a)), error = function(e) NULL)
  if (is.null(K)) return(NA_real_)
  m <- rowSums((Z %*% K) * Z)
  ZZ <- Z[, rep(seq_len(q), q), drop = FALSE] * Z[, rep(seq_len(q), each = q), drop = FALSE]
  Tm <- crossprod(Z, ZZ * a)                     # q x q^2
  u <- drop(crossprod(Z, a * m))
  -sum(a * m^2) / 4 + sum(Tm * (K %*% Tm %*% kronecker(K, K))) / 6 + sum(u * (K %*% u)) / 4
}

# The maximized (restricted) log-likelihood with variance design Z0 in
# place of the fit's, the rest of the fit as it was.
hetero_refit_loglik <- function(object, Z0, method = object$method) {
  fn <- "anova"
  X <- hetero_design(object, "mean")
  n <- object$n
  ym <- object$y - rep_len(object$offset$mean, n)
  ov <- rep_len(object$offset$variance, n)
  if (!is.null(object$prior.weights)) ov <- ov - log(object$prior.weights)
  sc <- data_scale(ym)
  if (!ncol(Z0)) {
    # no free variance parameter: the log variances are the offsets
    w <- exp(-ov)
    ls <- weighted_ls(X, ym, w)
    ll <- sum(stats::dnorm(ls$r, 0, sqrt(1 / w), log = TRUE))
    if (method == "REML") ll <- ll + object$p / 2 * log(2 * pi) - sum(log(abs(diag(ls$R))))
    return(ll)
  }
  fit <- hetero_fit(ym / sc, X, Z0, method, "none", 1, object$control %||% list(tol = 1e-8, maxit = 100L),
                    fn, qr(Z0), offset = 2 * log(sc) - ov)
  fit$loglik - (if (method == "REML") n - object$p else n) * log(sc)
}
