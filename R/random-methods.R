# Methods of the one-way random-effects fit: printing, estimates and their
# covariance, intervals, the shrunken group means and degrees of
# equivalence, prediction, likelihood, tests of tau^2 = 0 and comparisons
# of nested fits, broom summaries and the forest plot.

#' Methods for one-way random-effects fits
#'
#' `coef()` gives \eqn{\hat\mu}{mu} first, then \eqn{\hat\tau^2}{tau2} and
#' every \eqn{\hat\sigma_k^2}{sigma_k^2} (named `sigma2[<group>]`);
#' `fixef()` \eqn{\hat\mu}{mu} alone and `ranef()` the shrunken group means
#' (nlme's generics: the methods are registered when nlme is loaded, so call
#' them as `nlme::ranef(fit)` or after `library(nlme)`). `vcov()` is the
#' covariance of `coef()`: the Knapp-Hartung variance of
#' \eqn{\hat\mu}{mu} and the inverse expected information of the variances
#' (independent of \eqn{\hat\mu}{mu} in the model).
#'
#' `confint()` gives \eqn{\mu}{mu}'s interval in its first row (by `type`:
#' `"means"`, the t interval about the mean of the group means that the
#' coverage study chose for raw and summary data; `"knha"`, Knapp-Hartung's
#' about \eqn{\hat\mu}{mu}; `"wald"`, the z interval of `lme` and of
#' metafor's default), \eqn{\tau^2}{tau^2}'s in the second (`tau2.type`
#' `"profile"`, the profile likelihood, the default for raw data, or `"Q"`,
#' the Q-profile, the default for known variances and the moment methods),
#' and for raw and summary data each \eqn{\sigma_k^2}{sigma_k^2}'s, a
#' Wald interval on the log scale from its standard error.
#'
#' The shrunken means (BLUPs) are
#' \eqn{\hat\theta_k = \hat\mu + \lambda_k (m_k - \hat\mu)}{theta_k = mu + l_k (m_k - mu)}
#' with \eqn{\lambda_k = \hat\tau^2/(\hat\tau^2 + \hat\sigma_k^2/n_k)}{l_k = tau2 / (tau2 + sigma_k^2 / n_k)},
#' and standard error
#' \eqn{\sqrt{\hat\tau^2(1 - \lambda_k) + (1 - \lambda_k)^2 V_\mu}}{sqrt(tau2 (1 - l_k) + (1 - l_k)^2 V_mu)}
#' with \eqn{V_\mu}{V_mu} the variance of \eqn{\hat\mu}{mu} (as
#' `metafor::blup()`). The degrees of equivalence are
#' \eqn{d_k = m_k - \hat\mu}{d_k = m_k - mu} with
#' \eqn{u^2(d_k) = \hat\tau^2 + \hat\sigma_k^2/n_k - 1/\sum_j w_j}{u^2(d_k) = tau2 + sigma_k^2 / n_k - 1 / sum w},
#' the variance of \eqn{m_k - \hat\mu}{m_k - mu} under the model
#' (\eqn{\hat\mu}{mu} holds \eqn{m_k}{m_k} with weight \eqn{w_k}{w_k}).
#'
#' `summary()` prints the estimates with their standard errors and
#' intervals and a table of the groups (`summary(fit)$groups`): each group's
#' mean with its own interval, its weight in \eqn{\hat\mu}{mu}, its
#' shrunken mean with its standard error, and its degree of equivalence with
#' its standard uncertainty and interval.
#'
#' `predict()` without `newdata` predicts the mean of a new group:
#' \eqn{\hat\mu}{mu} with the prediction interval of `type` (and the
#' confidence interval of \eqn{\mu}{mu}); with `newdata` (levels, or a data
#' frame holding the grouping variable) the shrunken means of those groups
#' with their standard errors and intervals.
#'
#' `logLik()` is the REML or ML log-likelihood at the estimate, equal to
#' `logLik()` of the matching `lme` fit for raw data and of `rma()` for
#' known variances; `AIC()` and `BIC()` follow. `anova()` of one fit tests
#' \eqn{\tau^2 = 0}{tau^2 = 0}; of two fits compares them: two random-effects
#' fits of the same groups nested by a held \eqn{\tau^2 = 0}{tau^2 = 0}
#' (`fit_random_groups(..., tau2 = 0)`) by the likelihood-ratio test on the
#' boundary, and a fit against [fit_group_effects()] of the same data
#' (fixed group means, not nested in this model) by their information
#' criteria, both under ML.
#'
#' With the generics package installed, `tidy()` gives a row per
#' parameter of `coef()` (`conf.int = TRUE` adds `confint()`), `glance()`
#' one row of fit statistics, and `augment(x, data)` adds to `data` (by
#' default the response and groups of a raw-data fit) `.fixed`
#' (\eqn{\hat\mu}{mu}), `.fitted` (the group's shrunken mean) and `.resid`.
#'
#' `plot()` draws the forest plot: each group's mean with its interval
#' (t on \eqn{n_k - 1}{n_k - 1} df for raw and summary data, z for known
#' variances), its shrunken mean, and \eqn{\mu}{mu} with its confidence
#' interval (a diamond) and the prediction interval for a new group.
#'
#' @param object,x A fit from [fit_random_groups()].
#' @param parm Rows of `confint()`, by name or index.
#' @param level Confidence level.
#' @param type Interval for \eqn{\mu}{mu} and prediction: `"means"`,
#'   `"knha"` or `"wald"` (`NULL`: `"knha"` for known variances, `"means"`
#'   otherwise).
#' @param tau2.type `"profile"` or `"Q"` (`NULL`: the fit's default).
#' @param newdata Group levels, or a data frame holding the grouping
#'   variable.
#' @param interval For `predict()` of a new group: `"prediction"`,
#'   `"confidence"` or `"none"`.
#' @param REML Unused: the likelihood is the fit's.
#' @param main,xlab Titles of the forest plot.
#' @param digits Digits to print.
#' @param ... Further fits for `anova()`; unused otherwise.
#' @name vekra_randomfit-methods
#' @examples
#' fit <- fit_random_groups(estimates = c(a = 1.2, b = 0.4, c = 2.1, d = 1.0, e = 0.8),
#'                          variances = c(0.10, 0.05, 0.30, 0.08, 0.12))
#' summary(fit)
#' confint(fit)
#' predict(fit)
#' anova(fit)
#' plot(fit)
NULL

random_levels <- function(x) names(x$means)

default_type <- function(object, type) {
  if (is.null(type)) return(if (object$known) "knha" else "means")
  as_choice(type, c("means", "knha", "wald"), "confint", "type")
}

default_tau2_type <- function(object, tau2.type) {
  has_profile <- !is.null(object$tau2_profile)
  if (is.null(tau2.type)) return(if (has_profile) "profile" else "Q")
  tau2.type <- as_choice(tau2.type, c("profile", "Q"), "confint", "tau2.type")
  if (tau2.type == "profile" && !has_profile) {
    stop_arg("confint", "tau2.type", "is \"profile\"",
             "the profile-likelihood interval needs a REML or ML fit of raw or summary data with tau2 estimated; use \"Q\"")
  }
  tau2.type
}

# The fit's results at another level (the fit holds those at its own).
at_level <- function(object, level) {
  level <- open_unit_scalar(level, "confint", "level")
  if (isTRUE(all.equal(level, object$level, tolerance = 0))) return(object)
  res <- re_results(object$scaled, object$method, level, object$tau2_fixed, profile = !is.null(object$tau2_profile))
  for (nm in c("ci_means", "ci_knha", "ci_wald", "pi_means", "pi_knha", "tau2_q", "tau2_profile")) {
    object[[nm]] <- if (is.null(res[[nm]])) NULL else drop(res[[nm]])
  }
  object$level <- level
  object
}

#' @rdname vekra_randomfit-methods
#' @export
coef.vekra_randomfit <- function(object, ...) {
  out <- c(mu = object$mu, tau2 = object$tau2)
  if (!object$known) out <- c(out, stats::setNames(object$sigma2, sprintf("sigma2[%s]", random_levels(object))))
  out
}

#' @rdname vekra_randomfit-methods
#' @export
vcov.vekra_randomfit <- function(object, ...) {
  nm <- names(coef(object))
  p <- length(nm)
  V <- matrix(0, p, p, dimnames = list(nm, nm))
  V[1L, 1L] <- object$se_mu^2
  if (object$known || !object$method %in% c("REML", "ML")) {
    V[2L, 2L] <- object$se_tau2^2
    if (!object$known) diag(V)[-(1:2)] <- object$se_sigma2^2
  } else {
    V[-1L, -1L] <- random_information_inverse(object)
  }
  V
}

# The inverse expected information of (tau^2, sigma^2) of a REML or ML fit
# in the data's units, as a dense matrix.
random_information_inverse <- function(object) {
  s <- object$scaled
  K <- s$K
  c2 <- s$scale^2
  T <- object$tau2 / c2
  sig2 <- matrix(object$sigma2 / c2)
  reml <- object$method == "REML"
  q <- s$a * sig2
  w <- drop(1 / (q + T))
  W <- sum(w)
  a <- drop(s$a)
  J <- cbind(1, diag(a, K))               # d v / d (tau^2, sigma^2)
  P <- if (reml) diag(w, K) - tcrossprod(w) / W else diag(w, K)
  info <- 0.5 * crossprod(J, (P * P) %*% J)
  diag(info)[-1L] <- diag(info)[-1L] + 0.5 * s$d / drop(sig2)^2
  if (!is.null(object$tau2_fixed)) {
    out <- matrix(0, K + 1L, K + 1L)
    out[-1L, -1L] <- solve(info[-1L, -1L])
  } else {
    out <- solve(info)
  }
  out * c2^2
}

#' @rdname vekra_randomfit-methods
#' @export
confint.vekra_randomfit <- function(object, parm, level = object$level, type = NULL, tau2.type = NULL, ...) {
  fit <- at_level(object, level)
  type <- default_type(object, type)
  tau2.type <- default_tau2_type(object, tau2.type)
  mu <- fit[[paste0("ci_", type)]]
  tau <- if (tau2.type == "profile") fit$tau2_profile else fit$tau2_q
  if (!is.null(object$tau2_fixed)) tau <- c(object$tau2, object$tau2)
  ci <- rbind(mu = mu, tau2 = tau)
  if (!object$known) {
    z <- stats::qnorm(1 - (1 - fit$level) / 2)
    sig <- object$sigma2
    spread <- exp(z * object$se_sigma2 / sig)
    ci <- rbind(ci, cbind(sig / spread, sig * spread))
    rownames(ci)[-(1:2)] <- sprintf("sigma2[%s]", random_levels(object))
  }
  a <- (1 - fit$level) / 2
  colnames(ci) <- sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3))
  if (missing(parm)) return(ci)
  keep <- if (is.numeric(parm)) parm else match(parm, rownames(ci))
  if (anyNA(keep) || any(keep < 1L | keep > nrow(ci))) {
    stop_arg("confint", "parm", "names an unknown parameter", sprintf("names among %s are expected",
                                                                        paste(utils::head(rownames(ci), 4L), collapse = ", ")))
  }
  ci[keep, , drop = FALSE]
}

# The per-group table: means with their within intervals, shrunken means,
# degrees of equivalence.
random_group_table <- function(object, level = object$level) {
  a <- (1 - level) / 2
  m <- object$means
  q <- object$var_locations
  T <- object$tau2
  lambda <- if (T > 0) T / (T + q) else 0 * q
  V_mu <- object$se_mu^2
  theta <- object$mu + lambda * (m - object$mu)
  theta_se <- sqrt(T * (1 - lambda) + (1 - lambda)^2 * V_mu)
  q_crit <- if (object$known) stats::qnorm(1 - a) else stats::qt(1 - a, object$sizes - 1)
  own_se <- if (object$known) sqrt(q) else sqrt(object$within_sigma2 / object$sizes)
  doe <- m - object$mu
  doe_se <- sqrt(pmax(T + q - object$se_model^2, 0))
  z <- stats::qnorm(1 - a)
  data.frame(group = names(m), n = if (object$known) NA_integer_ else unname(object$sizes),
             mean = unname(m), se = unname(own_se), lower = unname(m - q_crit * own_se),
             upper = unname(m + q_crit * own_se), weight = unname(object$weights),
             shrunken = unname(theta), shrunken_se = unname(theta_se),
             effect = unname(theta - object$mu),
             equivalence = unname(doe), equivalence_se = unname(doe_se),
             equivalence_lower = unname(doe - z * doe_se), equivalence_upper = unname(doe + z * doe_se),
             stringsAsFactors = FALSE)
}

# nlme's generics: registered in .onLoad when nlme is loaded.
fixef.vekra_randomfit <- function(object, ...) c(mu = object$mu)

ranef.vekra_randomfit <- function(object, level = object$level, ...) {
  tab <- random_group_table(object, level)
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  data.frame(effect = tab$effect, mean = tab$shrunken, se = tab$shrunken_se,
             lower = tab$shrunken - z * tab$shrunken_se, upper = tab$shrunken + z * tab$shrunken_se,
             row.names = tab$group)
}

method_label <- function(x) {
  what <- switch(x$form, raw = "raw data", summary = "group summaries", known = "estimates with known variances")
  rob <- if (!is.null(x$robust) && x$robust != "none") sprintf(", %s locations", x$robust) else ""
  fixed <- if (!is.null(x$tau2_fixed)) sprintf(", tau2 held at %s", format(x$tau2_fixed)) else ""
  sprintf("%s, %s%s%s", x$method, what, rob, fixed)
}

#' @rdname vekra_randomfit-methods
#' @export
print.vekra_randomfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  K <- length(x$means)
  cat(sprintf("One-way random effects with a variance per group (%s), %d groups, N = %d\n",
              method_label(x), K, x$N))
  ci <- confint(x, parm = 1:2)
  cat(sprintf("mu   = %s, %g%% interval [%s, %s] (%s)\n", format(x$mu, digits = digits), 100 * x$level,
              format(ci[1L, 1L], digits = digits), format(ci[1L, 2L], digits = digits), interval_label(x)))
  cat(sprintf("tau2 = %s [%s, %s], I2 = %s%%, H2 = %s\n", format(x$tau2, digits = digits),
              format(ci[2L, 1L], digits = digits), format(ci[2L, 2L], digits = digits),
              format(100 * x$I2, digits = digits), format(x$H2, digits = digits)))
  if (!all(x$converged)) cat("NOT converged\n")
  invisible(x)
}

interval_label <- function(x, type = NULL) {
  switch(default_type(x, type), means = "t on K - 1 df about the mean of the group means",
         knha = "Knapp-Hartung, t on K - 1 df", wald = "normal, model-based SE")
}

#' @rdname vekra_randomfit-methods
#' @export
summary.vekra_randomfit <- function(object, ...) {
  ci <- confint(object)
  est <- coef(object)
  se <- sqrt(diag(vcov(object)))
  table <- cbind(Estimate = est, `Std. Error` = se, lower = ci[, 1L], upper = ci[, 2L])
  colnames(table)[3:4] <- colnames(ci)
  structure(list(fit = object, coefficients = table, groups = random_group_table(object),
                 tests = anova(object)), class = "summary.vekra_randomfit")
}

#' @rdname vekra_randomfit-methods
#' @export
print.summary.vekra_randomfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  cat("Call:\n")
  print(f$call)
  cat(sprintf("\nOne-way random effects with a variance per group (%s), %d groups, N = %d\n",
              method_label(f), length(f$means), f$N))
  if (f$method %in% c("REML", "ML") && f$robust == "none") {
    ll <- stats::logLik(f)
    cat("\n")
    print(data.frame(AIC = stats::AIC(ll), BIC = stats::BIC(ll), logLik = as.numeric(ll), row.names = ""),
          digits = digits)
  }
  cat(sprintf("\nEstimates (mu's interval: %s):\n", interval_label(f)))
  print(x$coefficients, digits = digits)
  cat(sprintf("I2 = %s%%, H2 = %s\n", format(100 * f$I2, digits = digits), format(f$H2, digits = digits)))
  pr <- predict(f)
  cat(sprintf("Prediction interval for the mean of a new group: [%s, %s]\n",
              format(pr[, "lwr"], digits = digits), format(pr[, "upr"], digits = digits)))
  cat("\nGroups (mean and its interval, weight, shrunken mean, degree of equivalence):\n")
  g <- x$groups
  shown <- data.frame(n = g$n, mean = g$mean, lower = g$lower, upper = g$upper, weight = g$weight,
                      shrunken = g$shrunken, se = g$shrunken_se, equivalence = g$equivalence,
                      `u(equivalence)` = g$equivalence_se, row.names = g$group, check.names = FALSE)
  if (f$known) shown$n <- NULL
  print(shown, digits = digits)
  cat("\n")
  print(x$tests, digits = digits)
  if (!all(f$converged)) cat("NOT converged\n")
  invisible(x)
}

#' @rdname vekra_randomfit-methods
#' @export
predict.vekra_randomfit <- function(object, newdata, interval = c("prediction", "confidence", "none"),
                                    level = object$level, type = NULL, ...) {
  interval <- as_choice(interval, c("prediction", "confidence", "none"), "predict", "interval")
  fit <- at_level(object, level)
  type <- default_type(object, type)
  if (missing(newdata)) {
    if (interval == "none") return(c(fit = object$mu))
    lim <- if (interval == "prediction") fit[[paste0("pi_", if (type == "wald") "knha" else type)]]
           else fit[[paste0("ci_", type)]]
    return(cbind(fit = object$mu, lwr = lim[1L], upr = lim[2L], se.fit = object$se_mu))
  }
  if (is.data.frame(newdata)) {
    gname <- object$group_name %||% "g"
    if (is.null(newdata[[gname]])) {
      stop_arg("predict", "newdata", sprintf("has no column %s", dQuote(gname, FALSE)),
               "a data frame holding the grouping variable is expected")
    }
    newdata <- newdata[[gname]]
  }
  groups <- as.character(newdata)
  lev <- random_levels(object)
  at <- match(groups, lev)
  if (anyNA(at)) {
    stop_arg("predict", "newdata", sprintf("holds the unknown group %s", dQuote(groups[is.na(at)][1L], FALSE)),
             sprintf("levels of the fit (%s) are expected; without newdata predict() gives a new group",
                     paste(utils::head(lev, 5L), collapse = ", ")))
  }
  re <- ranef.vekra_randomfit(object, level = fit$level)
  out <- cbind(fit = re$mean[at], se.fit = re$se[at])
  if (interval != "none") out <- cbind(out, lwr = re$lower[at], upr = re$upper[at])
  rownames(out) <- groups
  out
}

#' @rdname vekra_randomfit-methods
#' @export
logLik.vekra_randomfit <- function(object, REML = NULL, ...) {
  if (!object$method %in% c("REML", "ML")) {
    stop_arg("logLik", "object", sprintf("is a %s fit", object$method),
             "a moment estimate has no likelihood; refit with method = \"REML\" or \"ML\"")
  }
  if (object$robust != "none") {
    stop_arg("logLik", "object", sprintf("is a %s fit", object$robust), "a robust fit has no likelihood")
  }
  K <- length(object$means)
  df <- 2L + if (object$known) 0L else K
  if (!is.null(object$tau2_fixed)) df <- df - 1L
  reml <- object$method == "REML"
  structure(object$logLik, df = df, nobs = object$N - reml, class = "logLik")
}

#' @rdname vekra_randomfit-methods
#' @export
nobs.vekra_randomfit <- function(object, ...) object$N

#' @rdname vekra_randomfit-methods
#' @export
anova.vekra_randomfit <- function(object, ...) {
  others <- list(...)
  if (length(others) == 0L) return(random_tests(object))
  if (length(others) > 1L) stop_arg("anova", "...", sprintf("holds %d fits", length(others)), "one fit to compare with is expected")
  random_compare(object, others[[1L]])
}

random_tests <- function(object) {
  rows <- data.frame(statistic = object$Q, df = object$Q_df, p.value = object$Q_p, row.names = "Cochran's Q, chi^2")
  if (!is.null(object$Q_boot)) {
    rows <- rbind(data.frame(statistic = object$Q_boot$statistic, df = NA, p.value = object$Q_boot$p.value,
                             row.names = "Cochran's Q, parametric bootstrap"), rows)
  }
  if (is.null(object$tau2_fixed) && object$robust == "none") {
    lr_name <- sprintf("likelihood ratio (%s, boundary)", if (object$method == "ML") "ML" else "REML")
    rows <- rbind(rows, data.frame(statistic = object$lr, df = NA, p.value = object$lr_p, row.names = lr_name))
  }
  if (!is.null(object$welch)) {
    rows <- rbind(rows, data.frame(statistic = object$welch$F, df = object$welch$df1, p.value = object$welch$p.value,
                                   row.names = "Welch's F of equal group means"))
  }
  structure(rows, heading = "Tests of tau2 = 0 (no variation between the groups' true means)",
            class = c("anova", "data.frame"))
}

random_compare <- function(a, b) {
  ll_of <- function(f, arg) {
    if (inherits(f, "vekra_randomfit")) return(stats::logLik(f))
    if (inherits(f, "vekra_groupfit")) {
      if (f$variance != "ml") {
        stop_arg("anova", arg, "is a REML fit of fixed group means",
                 "compare fits with different fixed effects under ML: fit_group_effects(..., variance = \"ml\")")
      }
      return(stats::logLik(f, REML = FALSE))
    }
    stop_arg("anova", arg, paste("is", kind_of(f)), "a fit from fit_random_groups() or fit_group_effects() is expected")
  }
  la <- ll_of(a, "object")
  lb <- ll_of(b, "...")
  same_groups <- identical(unname(a$sizes), unname(b$sizes)) && identical(names(a$means), names(b$means))
  if (!same_groups) stop_arg("anova", "...", "is a fit of other groups", "fits of the same groups are expected")
  tab <- data.frame(df = c(attr(la, "df"), attr(lb, "df")), AIC = c(stats::AIC(la), stats::AIC(lb)),
                    BIC = c(stats::BIC(la), stats::BIC(lb)), logLik = c(la, lb),
                    row.names = c("object", "..."))
  both_random <- inherits(b, "vekra_randomfit")
  if (both_random) {
    if (a$method != b$method) stop_arg("anova", "...", sprintf("is a %s fit", b$method), sprintf("a %s fit as 'object' is expected", a$method))
    nested <- xor(is.null(a$tau2_fixed), is.null(b$tau2_fixed)) && identical(c(a$tau2_fixed, b$tau2_fixed), 0)
    if (!nested) stop_arg("anova", "...", "is not nested in 'object'", "a fit with tau2 estimated and one with tau2 = 0 are expected")
    lr <- max(0, 2 * abs(as.numeric(la) - as.numeric(lb)))
    tab$LR <- c(NA, lr)
    tab$p.value <- c(NA, if (lr > 0) 0.5 * stats::pchisq(lr, 1, lower.tail = FALSE) else 1)
    heading <- "Likelihood-ratio test of tau2 = 0 on the boundary (1/2 chi2(0) + 1/2 chi2(1))"
  } else {
    if (a$method != "ML") stop_arg("anova", "object", sprintf("is a %s fit", a$method), "a fit with method = \"ML\" is expected against fixed group means")
    heading <- "Random group effects against fixed group means (not nested: compare AIC and BIC), both ML"
  }
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

#' @rdname vekra_randomfit-methods
#' @export
plot.vekra_randomfit <- function(x, level = x$level, main = NULL,
                                 xlab = sprintf("group means with %g%% intervals", 100 * level), ...) {
  tab <- random_group_table(x, level)
  K <- nrow(tab)
  fit <- at_level(x, level)
  ci <- confint(fit, parm = 1L)
  pr <- predict(fit)
  y <- rev(seq_len(K)) + 2
  xr <- range(tab$lower, tab$upper, ci, pr[, c("lwr", "upr")], tab$shrunken, finite = TRUE)
  graphics::plot(tab$mean, y, xlim = xr, ylim = c(0.5, K + 2.5), yaxt = "n", pch = 15,
                 cex = 0.6 + 1.4 * sqrt(tab$weight / max(tab$weight)), xlab = xlab, ylab = "",
                 main = main, ...)
  graphics::segments(tab$lower, y, tab$upper, y)
  graphics::points(tab$shrunken, y, pch = 1, col = "grey30")
  graphics::axis(2, c(y, 1), c(tab$group, "mu"), las = 1, tick = FALSE)
  graphics::polygon(c(ci[1L], x$mu, ci[2L], x$mu), c(1, 1.3, 1, 0.7), col = "grey60", border = "black")
  graphics::segments(pr[, "lwr"], 1, pr[, "upr"], 1, lty = 2)
  graphics::abline(v = x$mu, col = "grey", lty = 3)
  graphics::legend("topright", c("group mean", "shrunken mean", "mu (interval)", "prediction"),
                   pch = c(15, 1, 5, NA), lty = c(NA, NA, NA, 2), bty = "n", cex = 0.8)
  invisible(x)
}

# broom-style summaries; registered for the generics package when installed.
tidy.vekra_randomfit <- function(x, conf.int = FALSE, conf.level = x$level, ...) {
  est <- coef(x)
  out <- data.frame(term = names(est), estimate = unname(est), std.error = unname(sqrt(diag(vcov(x)))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out
}

glance.vekra_randomfit <- function(x, ...) {
  lik <- x$method %in% c("REML", "ML") && x$robust == "none"
  ll <- if (lik) stats::logLik(x) else NA
  data.frame(nobs = x$N, groups = length(x$means), tau2 = x$tau2, I2 = x$I2, H2 = x$H2,
             Q = x$Q, Q.p.value = x$Q_p, Q.boot.p.value = if (is.null(x$Q_boot)) NA_real_ else x$Q_boot$p.value, LR = x$lr, LR.p.value = x$lr_p, logLik = as.numeric(ll),
             AIC = if (lik) stats::AIC(ll) else NA_real_, BIC = if (lik) stats::BIC(ll) else NA_real_,
             method = x$method, converged = all(x$converged), stringsAsFactors = FALSE)
}

augment.vekra_randomfit <- function(x, data = NULL, ...) {
  if (x$form != "raw") {
    stop_arg("augment", "x", sprintf("is a fit of %s", if (x$form == "known") "known variances" else "summaries"),
             "a fit of raw data is expected (its observations are augmented)")
  }
  if (is.null(data)) {
    data <- stats::setNames(data.frame(x$y, x$group), c("y", x$group_name))
  }
  if (NROW(data) != length(x$y)) {
    stop_arg("augment", "data", sprintf("has %d rows", NROW(data)),
             sprintf("the %d observations of the fit are expected", length(x$y)))
  }
  tab <- random_group_table(x)
  at <- as.integer(x$group)
  data <- as.data.frame(data)
  data$.fixed <- x$mu
  data$.fitted <- tab$shrunken[at]
  data$.resid <- x$y - data$.fitted
  data
}

#' Methods for random-effects fits of many responses
#'
#' [fit_random_groups()] with a matrix response fits every feature (a
#' column, or a row with `features = "rows"`) on its own, with the numbers
#' of the single-response fit of that feature: per-feature vectors `mu`,
#' `se_mu`, `tau2`, `se_tau2`, `mean_of_means`, `Q`, `Q_p`, `I2`, `H2`,
#' `lr`, `lr_p`, `logLik`, `converged`; p x 2 matrices of intervals
#' (`ci_means`, `ci_knha`, `ci_wald`, `pi_means`, `pi_knha`, `tau2_q`,
#' `tau2_profile`); K x p matrices `means`, `sigma2`, `se_sigma2`,
#' `weights`; and `welch`, a data frame of Welch's tests. A feature with a
#' group of no spread gets `NA` statistics, counted in one warning.
#'
#' `summary()` and `as.data.frame()` give one row per feature: the
#' estimates, \eqn{\mu}{mu}'s default interval, \eqn{I^2}{I2}, the p-values
#' of the likelihood-ratio test and of Cochran's Q of \eqn{\tau^2 = 0}{tau2 = 0}
#' (on \eqn{\chi^2_{K-1}}{chi2(K - 1)}, and by the parametric bootstrap of
#' the single-response fit, `Q.boot.p.value`, the test that holds its size
#' with few observations a group: computed here, about 0.3 s a thousand
#' features, not by the fit), and the
#' likelihood-ratio p-value adjusted across the features by [p.adjust()]
#' (`adjust`); `sort = TRUE` orders the rows by that p-value. `coef()` gives
#' a 2 x p matrix of \eqn{\mu}{mu} and \eqn{\tau^2}{tau2}.
#'
#' @param object,x A fit of many responses from [fit_random_groups()].
#' @param adjust Method of [p.adjust()].
#' @param sort Order the features by p-value.
#' @param row.names,optional Unused, for [as.data.frame()].
#' @param digits Digits to print.
#' @param n Rows to print.
#' @param ... Passed to `summary()` by `as.data.frame()`, unused otherwise.
#' @name vekra_randomfits-methods
#' @examples
#' set.seed(2)
#' g <- factor(rep(c("a", "b", "c", "d"), each = 6))
#' Y <- matrix(rnorm(24 * 100), 24, 100)
#' Y[, 1:10] <- Y[, 1:10] + rnorm(4 * 10, sd = 2)[rep(1:4, each = 6) + 4 * rep(0:9, each = 24)]
#' fit <- fit_random_groups(Y, g = g)
#' head(summary(fit, sort = TRUE))
NULL

#' @rdname vekra_randomfits-methods
#' @export
summary.vekra_randomfits <- function(object, adjust = "BH", sort = FALSE, ...) {
  adjust <- as_choice(adjust, stats::p.adjust.methods, "summary", "adjust")
  ci <- if (object$known) object$ci_knha else object$ci_means
  out <- data.frame(feature = names(object$mu), mu = unname(object$mu), se = unname(object$se_mu),
                    lower = unname(ci[, 1L]), upper = unname(ci[, 2L]), tau2 = unname(object$tau2),
                    I2 = unname(object$I2), Q.p.value = unname(object$Q_p), Q.boot.p.value = random_boot_p(object),
                    LR.p.value = unname(object$lr_p), LR.p.adjusted = stats::p.adjust(unname(object$lr_p), adjust),
                    converged = unname(object$converged), row.names = NULL, stringsAsFactors = FALSE)
  if (sort) out <- out[order(out$LR.p.value), , drop = FALSE]
  attr(out, "adjust") <- adjust
  class(out) <- c("summary.vekra_randomfits", "data.frame")
  out
}

# The parametric bootstrap p-values of Cochran's Q of every feature (the
# test of a single-response fit), for least-squares fits of raw data.
random_boot_p <- function(object) {
  if (object$known || !identical(object$robust, "none")) return(rep(NA_real_, length(object$mu)))
  sizes <- unname(object$sizes)
  random_boot_test(unname(object$means), unname(object$within_sigma2) / sizes, sizes)$p.value
}

#' @rdname vekra_randomfits-methods
#' @export
print.summary.vekra_randomfits <- function(x, digits = max(3L, getOption("digits") - 3L), n = 10L, ...) {
  print_feature_table(x, sprintf("Random-effects fits of %d features (LR p-values of tau2 = 0 adjusted by \"%s\")",
                                 nrow(x), attr(x, "adjust")), digits, n)
}

#' @rdname vekra_randomfits-methods
#' @export
as.data.frame.vekra_randomfits <- function(x, row.names = NULL, optional = FALSE, ...) {
  unclass_summary(summary(x, ...))
}

#' @rdname vekra_randomfits-methods
#' @export
print.vekra_randomfits <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("One-way random effects with a variance per group (%s) for %d features, %d groups, N = %d\n",
              method_label(x), length(x$mu), nrow(x$means), x$N))
  adj <- stats::p.adjust(x$lr_p, "BH")
  cat(sprintf("Likelihood-ratio tests of tau2 = 0: %d features with BH-adjusted p < 0.05\n",
              sum(adj < 0.05, na.rm = TRUE)))
  if (!all(x$converged)) cat(sprintf("NOT converged for %d features\n", sum(!x$converged)))
  invisible(x)
}

#' @rdname vekra_randomfits-methods
#' @export
coef.vekra_randomfits <- function(object, ...) rbind(mu = object$mu, tau2 = object$tau2)

#' @rdname vekra_randomfits-methods
#' @export
nobs.vekra_randomfits <- function(object, ...) object$N
