# The joint fit as a model object: its formulas, terms, frame and designs,
# update(), sigma(), df.residual(), deviance(), augment(), and the methods
# that let emmeans build its reference grid from the fit.

#' Model plumbing of joint mean and variance fits
#'
#' A fit of [fit_hetero_lm()] has two models, and these functions take
#' `part = "mean"` (the default, the part that [lm()] users expect) or
#' `part = "variance"`: `formula()` gives the mean formula `y ~ terms` or
#' the variance formula `~ terms` (with `.` expanded), `terms()` their terms
#' objects, `model.matrix()` the design of the mean or of the log variances
#' for the fitted rows. `model.frame()` is the one frame of the variables of
#' both formulas (after `subset` and `na.action`), with the prior weights
#' as `(weights)`.
#'
#' `update(fit, . ~ . + x)` changes the mean formula as [update()] does for
#' [lm()]; `update(fit, variance = ~ . + g)` changes the variance formula,
#' `.` standing for the old variance formula (as in [update.formula()]);
#' other arguments replace the fit's.
#'
#' **sigma.** With a variance per observation no single residual scale
#' exists: `sigma(fit)` gives the fitted standard deviation of every fitted
#' row, \eqn{\sigma_i = \exp(z_i^\top\gamma/2 + o_i/2)/\sqrt{w_i}}{sigma_i =
#' exp((z_i' gamma + o_i) / 2) / sqrt(w_i)} (with the variance offset
#' \eqn{o_i}{o_i} and prior weight \eqn{w_i}{w_i}), and `sigma(fit, type =
#' "reference")` the standard deviation at the reference,
#' \eqn{\exp(\gamma_0/2)}{exp(gamma_0 / 2)}: where every variance covariate
#' is 0, factors at their first levels, without offset and with weight 1
#' (for `variance = ~ 1` and no weights, lm's residual standard error, up to
#' the ML divisor n for `method = "ML"`). `df.residual()` is n - p. `deviance()`
#' is -2 times the maximized log-likelihood (the restricted one for REML),
#' as for the mixed models of lme4; robust fits have none (NA).
#'
#' `augment(x, data = NULL, newdata = NULL, se_fit = FALSE, interval =
#' c("none", "confidence", "prediction"), conf.level = 0.95)` (broom's
#' generic, when the generics package is installed) adds `.fitted`, `.resid`
#' and `.std.resid` (the Pearson residual) to the model frame or to `data`
#' (a data frame of the fitted rows), or `.fitted` (and `.resid` where the
#' response is present) to `newdata`; `se_fit = TRUE` adds `.se.fit`, and
#' `interval` adds `.lower` and `.upper` at `conf.level` (as [predict()]
#' computes them).
#'
#' **emmeans.** With emmeans installed, `emmeans(fit, ~ x)`, `pairs()`,
#' `contrast()` and the rest work on the mean model with the adjusted
#' covariance `vcov(fit, adjusted = TRUE)` and, for each linear function,
#' Kenward and Roger's degrees of freedom (see [vekra_heterolm-methods]),
#' for an ML fit at the REML variances.
#' `emmeans(fit, ~ x, vcov_adjusted = FALSE)` uses `vcov(fit)` with
#' Satterthwaite's df instead: the numbers of emmeans on the matching
#' `nlme::gls()` fit (emmeans computes gls's df by numerical derivatives, so
#' the two agree to about 1%). Offsets of the mean formula are evaluated at
#' the reference grid: `at = list(v = 2)` sets the variable of
#' `offset(log(v))`.
#'
#' @param x,object,formula A fit of [fit_hetero_lm()].
#' @param part `"mean"` or `"variance"`.
#' @param formula. Changes to the mean formula, as in [update.formula()].
#' @param evaluate Evaluate the new call (`TRUE`) or return it.
#' @param type For `sigma()`: `"observation"` or `"reference"`.
#' @param ... For `update()`: arguments to change. Refused elsewhere.
#' @name vekra_heterolm-model
#' @aliases augment.vekra_heterolm tidy.vekra_heterolm glance.vekra_heterolm
#'   recover_data.vekra_heterolm emm_basis.vekra_heterolm
#' @examples
#' fit <- fit_hetero_lm(dist ~ speed, variance = ~ speed, data = cars, method = "REML")
#' formula(fit)
#' formula(fit, part = "variance")
#' head(model.matrix(fit, part = "variance"))
#' head(sigma(fit))
#' sigma(fit, type = "reference")
#' coef(update(fit, variance = ~ 1))
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emmeans::emmeans(fit, ~ speed, at = list(speed = c(10, 20)))
#' }
NULL

#' @rdname vekra_heterolm-model
#' @export
formula.vekra_heterolm <- function(x, part = c("mean", "variance"), ...) {
  refuse_dots("formula", match.call(expand.dots = FALSE)$..., "formula.vekra_heterolm")
  part <- hetero_part(part, "formula")
  if (part == "mean") x$formula else x$variance_formula
}

#' @rdname vekra_heterolm-model
#' @export
terms.vekra_heterolm <- function(x, part = c("mean", "variance"), ...) {
  refuse_dots("terms", match.call(expand.dots = FALSE)$..., "terms.vekra_heterolm")
  part <- hetero_part(part, "terms")
  if (part == "mean") x$terms else x$variance_terms
}

#' @rdname vekra_heterolm-model
#' @export
model.frame.vekra_heterolm <- function(formula, ...) {
  refuse_dots("model.frame", match.call(expand.dots = FALSE)$..., "model.frame.vekra_heterolm")
  formula$model
}

#' @rdname vekra_heterolm-model
#' @export
model.matrix.vekra_heterolm <- function(object, part = c("mean", "variance"), ...) {
  refuse_dots("model.matrix", match.call(expand.dots = FALSE)$..., "model.matrix.vekra_heterolm")
  hetero_design(object, hetero_part(part, "model.matrix"))
}

#' @rdname vekra_heterolm-model
#' @export
update.vekra_heterolm <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) stop_arg("update", "object", "has no call", "a fit made by fit_hetero_lm() is expected")
  if (!missing(formula.)) {
    call$formula <- stats::update.formula(formula(object), formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  if ("variance" %in% names(extras)) {
    v <- eval(extras$variance, parent.frame())
    if (inherits(v, "formula") && length(v) == 2L && "." %in% all.vars(v)) {
      extras$variance <- stats::update.formula(formula(object, part = "variance"), v)
    }
  }
  for (nm in names(extras)) call[[nm]] <- extras[[nm]]
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname vekra_heterolm-model
#' @export
sigma.vekra_heterolm <- function(object, type = c("observation", "reference"), ...) {
  refuse_dots("sigma", match.call(expand.dots = FALSE)$..., "sigma.vekra_heterolm")
  type <- as_choice(type, c("observation", "reference"), "sigma", "type")
  if (type == "reference") return(hetero_sigma_reference(object))
  napredict(object$na.action, sqrt(object$sigma2))
}

#' @rdname vekra_heterolm-model
#' @export
df.residual.vekra_heterolm <- function(object, ...) object$df.residual

#' @rdname vekra_heterolm-model
#' @export
deviance.vekra_heterolm <- function(object, ...) {
  if (object$robust != "none") return(NA_real_)
  -2 * object$loglik
}

# broom's augment(); registered for the generics package when installed.
augment.vekra_heterolm <- function(x, data = NULL, newdata = NULL, se_fit = FALSE,
                                   interval = c("none", "confidence", "prediction"),
                                   conf.level = 0.95, ...) {
  fn <- "augment"
  refuse_dots(fn, match.call(expand.dots = FALSE)$..., "vekra_heterolm-model")
  interval <- as_choice(interval, c("none", "confidence", "prediction"), fn, "interval")
  se_fit <- as_flag(se_fit, fn, "se_fit")
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    p <- predict.vekra_heterolm(x, newdata, se.fit = TRUE, interval = interval, level = conf.level)
  } else {
    out <- if (is.null(data)) as.data.frame(stats::model.frame(x)) else as.data.frame(data)
    if (NROW(out) != x$n) {
      stop_arg(fn, "data", sprintf("has %d rows", NROW(out)), sprintf("the %d fitted rows are expected", x$n))
    }
    p <- predict.vekra_heterolm(x, se.fit = TRUE, interval = interval, level = conf.level)
    if (!is.null(x$na.action)) {
      # the fitted rows only, as in the model frame
      keep <- !is.na(p$se.fit)
      p <- list(fit = if (is.matrix(p$fit)) p$fit[keep, , drop = FALSE] else p$fit[keep], se.fit = p$se.fit[keep])
    }
  }
  fit <- if (is.matrix(p$fit)) p$fit[, "fit"] else p$fit
  out$.fitted <- unname(fit)
  if (is.null(newdata)) {
    out$.resid <- unname(x$residuals)
    out$.std.resid <- unname(x$residuals / sqrt(x$sigma2))
  } else {
    resp <- tryCatch(eval(x$formula[[2L]], out, environment(x$formula)), error = function(e) NULL)
    if (is.numeric(resp) && length(resp) == nrow(out)) out$.resid <- resp - out$.fitted
  }
  if (se_fit) out$.se.fit <- unname(p$se.fit)
  if (interval != "none") {
    out$.lower <- unname(p$fit[, "lwr"])
    out$.upper <- unname(p$fit[, "upr"])
  }
  out
}

# emmeans: the reference grid of the mean model; registered when emmeans is
# installed.
recover_data.vekra_heterolm <- function(object, ...) {
  emmeans::recover_data(object$call, delete.response(object$terms), na.action = object$na.action, ...)
}

emm_basis.vekra_heterolm <- function(object, trms, xlev, grid, vcov_adjusted = TRUE, ...) {
  m <- model.frame(trms, grid, na.action = na.pass, xlev = xlev)
  X <- model.matrix(trms, m, contrasts.arg = object$contrasts$mean)
  # emmeans keeps dffun apart from this namespace: it computes
  # Satterthwaite's df (see hetero_satterthwaite()) from dfargs alone
  dffun <- function(k, dfargs) {
    if (is.null(dfargs$A)) return(dfargs$df)
    VL <- dfargs$V0 %*% k
    v <- dfargs$factor * sum(k * VL)
    # the gradient relative to v, so that v^2 cannot overflow
    G <- dfargs$factor * crossprod(dfargs$Z, (sqrt(dfargs$w) * drop(dfargs$X %*% VL))^2) / v
    den <- sum(G * (dfargs$A %*% G))
    if (!is.finite(den) || !(den > 0)) Inf else 2 / den
  }
  dfargs <- list(df = as.double(object$df.residual))
  # Kenward-Roger's df (Satterthwaite's formula on the adjusted covariance)
  # with the adjusted covariance, at the variances of the mean's inference
  # (REML's for an ML fit), else Satterthwaite's at the fit's own
  inf <- if (isTRUE(vcov_adjusted)) hetero_inference(object) else
    list(sigma2 = object$sigma2, vcov_variance = object$vcov$variance)
  Vdf <- if (isTRUE(vcov_adjusted)) hetero_adjusted_vcov(object) else object$vcov$mean
  fac <- if (isTRUE(vcov_adjusted)) 1 else object$factor
  if (object$robust == "none" && !anyNA(inf$vcov_variance)) {
    dfargs <- c(dfargs, list(V0 = unname(Vdf / fac), factor = fac,
                             X = unname(hetero_design(object, "mean")), Z = unname(hetero_design(object, "variance")),
                             w = 1 / unname(inf$sigma2), A = unname(inf$vcov_variance)))
  }
  list(X = X, bhat = unname(object$coefficients$mean), nbasis = matrix(NA),
       V = unname(if (isTRUE(vcov_adjusted)) hetero_adjusted_vcov(object) else object$vcov$mean),
       dffun = dffun, dfargs = dfargs, misc = list())
}
