# Methods of the heteroscedastic linear model fit: extractors, inference,
# prediction, likelihood-ratio tests, plots and broom-style summaries.

hetero_part <- function(part, fn) as_choice(part, c("mean", "variance"), fn, "part")

#' @export
coef.vekra_heterolm <- function(object, part = c("mean", "variance"), ...) {
  object$coefficients[[hetero_part(part, "coef")]]
}

#' @export
vcov.vekra_heterolm <- function(object, part = c("mean", "variance"), ...) {
  object$vcov[[hetero_part(part, "vcov")]]
}

#' @export
nobs.vekra_heterolm <- function(object, ...) object$n

#' @export
fitted.vekra_heterolm <- function(object, ...) napredict(object$na.action, object$fitted.values)

#' @export
residuals.vekra_heterolm <- function(object, type = c("response", "pearson"), ...) {
  type <- as_choice(type, c("response", "pearson"), "residuals", "type")
  r <- object$residuals
  if (type == "pearson") r <- r / sqrt(object$sigma2)
  naresid(object$na.action, r)
}

#' @export
logLik.vekra_heterolm <- function(object, ...) {
  if (object$robust != "none") {
    stop(sprintf("logLik(): a robust fit (robust = \"%s\") has no likelihood", object$robust), call. = FALSE)
  }
  # as logLik.gls: the REML likelihood is that of the n - p error contrasts
  structure(object$loglik, df = object$p + object$q,
            nobs = object$n - if (object$method == "REML") object$p else 0L, class = "logLik")
}

# Estimates, standard errors and tests of one part: t with the residual
# degrees of freedom for the mean, z for the variance coefficients.
hetero_table <- function(object, part) {
  est <- object$coefficients[[part]]
  se <- sqrt(diag(object$vcov[[part]]))
  stat <- est / se
  p <- if (part == "mean") 2 * pt(-abs(stat), object$df.residual) else 2 * pnorm(-abs(stat))
  tab <- cbind(est, se, stat, p)
  colnames(tab) <- c("Estimate", "Std. Error", if (part == "mean") "t value" else "z value",
                     if (part == "mean") "Pr(>|t|)" else "Pr(>|z|)")
  tab
}

#' @export
confint.vekra_heterolm <- function(object, parm, level = 0.95, part = c("mean", "variance"), ...) {
  fn <- "confint"
  part <- hetero_part(part, fn)
  level <- as_real_scalar(level, fn, "level")
  if (!(level > 0 && level < 1)) stop_arg(fn, "level", sprintf("is %s", format(level)), "a number between 0 and 1 is expected")
  est <- object$coefficients[[part]]
  se <- sqrt(diag(object$vcov[[part]]))
  if (missing(parm)) parm <- names(est)
  else if (is.numeric(parm)) parm <- names(est)[parm]
  if (anyNA(parm) || !all(parm %in% names(est))) {
    stop_arg(fn, "parm", "names coefficients that the part does not have", sprintf("names or positions among %s are expected", paste(names(est), collapse = ", ")))
  }
  a <- (1 - level) / 2
  q <- if (part == "mean") qt(1 - a, object$df.residual) else qnorm(1 - a)
  ci <- cbind(est[parm] - q * se[parm], est[parm] + q * se[parm])
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3)))
  ci
}

#' @export
predict.vekra_heterolm <- function(object, newdata = NULL, type = c("response", "variance"),
                                   se.fit = FALSE, ...) {
  fn <- "predict"
  type <- as_choice(type, c("response", "variance"), fn, "type")
  se.fit <- as_flag(se.fit, fn, "se.fit")
  part <- if (type == "response") "mean" else "variance"
  coefs <- object$coefficients[[part]]
  if (is.null(newdata)) {
    if (!se.fit) {
      out <- if (type == "response") object$fitted.values else object$sigma2
      return(napredict(object$na.action, out))
    }
    stop_arg(fn, "newdata", "is missing with se.fit = TRUE", "the data to predict at are expected")
  }
  if (!is.data.frame(newdata) && !is.list(newdata)) {
    stop_arg(fn, "newdata", paste("is", kind_of(newdata)), "a data frame with the model's variables is expected")
  }
  tt <- delete.response(object$terms[[part]])
  m <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels[[part]])
  D <- model.matrix(tt, m, contrasts.arg = object$contrasts[[part]])
  eta <- drop(D %*% coefs)
  fit <- if (type == "response") eta else exp(eta)
  names(fit) <- rownames(m)
  if (!se.fit) return(fit)
  se <- sqrt(rowSums((D %*% object$vcov[[part]]) * D))
  if (type == "variance") se <- fit * se   # delta method from the log scale
  names(se) <- names(fit)
  list(fit = fit, se.fit = se, df = object$df.residual)
}

#' @export
print.vekra_heterolm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(hetero_title(x), "\n", sep = "")
  cat("Mean coefficients:\n")
  print(x$coefficients$mean, digits = digits)
  cat("Log-variance coefficients:\n")
  print(x$coefficients$variance, digits = digits)
  if (!is.na(x$loglik)) cat(sprintf("%s log-likelihood: %s\n", x$method, format(x$loglik, digits = digits)))
  print_convergence(x)
  invisible(x)
}

hetero_title <- function(x) {
  how <- switch(x$robust, none = x$method, huber = "Huber psi, k = 2.5", biweight = "biweight psi, c = 6")
  if (isTRUE(x$consistent)) how <- paste0(how, ", consistent at the normal model")
  sprintf("Linear model with log-linear variances (%s), n = %d", how, x$n)
}

#' @export
summary.vekra_heterolm <- function(object, ...) {
  structure(list(fit = object, mean = hetero_table(object, "mean"),
                 variance = hetero_table(object, "variance")),
            class = "summary.vekra_heterolm")
}

#' @export
print.summary.vekra_heterolm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit <- x$fit
  cat(hetero_title(fit), "\n\n", sep = "")
  print(fit$call)
  cat("\nMean model:\n")
  printCoefmat(x$mean, digits = digits)
  cat(sprintf("Residual degrees of freedom: %d\n", fit$df.residual))
  cat("\nVariance model (log variance):\n")
  printCoefmat(x$variance, digits = digits)
  if (!is.na(fit$loglik)) {
    ll <- logLik(fit)
    cat(sprintf("\n%s log-likelihood: %s (df = %d); AIC %s, BIC %s\n", fit$method,
                format(fit$loglik, digits = digits), attr(ll, "df"),
                format(AIC(ll), digits = digits), format(BIC(ll), digits = digits)))
  }
  print_convergence(fit)
  invisible(x)
}

#' @export
anova.vekra_heterolm <- function(object, ...) {
  fn <- "anova"
  fits <- c(list(object), list(...))
  labels <- vapply(as.list(match.call())[-1L], function(e) paste(deparse(e), collapse = " "), "")
  if (length(fits) < 2L) {
    stop_arg(fn, "...", "holds no second fit", "two or more nested fit_hetero_lm() fits are expected")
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
