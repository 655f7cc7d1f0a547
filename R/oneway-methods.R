# Methods of one-way fits: print, summary, coefficients and their covariance,
# intervals, tests of equal means, fitted values, prediction, likelihood, plots.

#' Methods for one-way fits
#'
#' Every method follows the fit's centre (`fit$center`, named in what
#' `print()` and `summary()` show): `coef()` gives the effects; `vcov()`
#' their covariance matrix (see [fit_group_effects()]); `confint()` t
#' intervals with each effect's Satterthwaite degrees of freedom, or the
#' bootstrap-t intervals of a precision-centred fit of small groups (`parm`
#' may also name `"(grand mean)"`, the centre);
#' `summary()` the fit extended, as nlme's summary of a `gls` fit, by
#' `coefficients` (a table of estimates, standard errors, degrees of freedom,
#' t statistics and p-values), `groups` (sizes, locations and standard
#' deviations) and `welch` (Welch's test), of class
#' `c("summary.vekra_groupfit", "vekra_groupfit")`, so that every method of
#' the fit applies to it; `anova()` Welch's heteroscedastic F test of
#' equal group means, or the bootstrap or Alexander-Govern test; `fitted()` and `residuals()` the group locations and
#' deviations from them per observation (`type = "pearson"` divides by the
#' group's standard deviation); `predict()` the group location of new
#' observations given by level, with standard errors and t intervals
#' (\eqn{n_k - 1}{n_k - 1} degrees of freedom); `logLik()` the normal
#' log-likelihood, ML or REML, equal to `logLik()` of the matching
#' `nlme::gls()` fit; `plot()` the effects with their intervals.
#'
#' @param object,x A fit from [fit_group_effects()].
#' @param parm Effects to give intervals for, by name or index.
#' @param level Confidence level.
#' @param type For `residuals()`: `"response"` or `"pearson"`.
#' @param test For `anova()`: `"welch"` (Welch's heteroscedastic F test, as
#'   `oneway.test(var.equal = FALSE)`), `"bootstrap"` (the parametric
#'   bootstrap test of Krishnamoorthy, Lu and Mathew, 2007) or
#'   `"alexander-govern"` (Alexander and Govern, 1994). Measured by
#'   `bench/size-oneway-tests.R` (20,000 replicates a design, Monte Carlo
#'   SE 0.001--0.003) at the 5% level with 3 per group and variance ratios
#'   up to 16: Welch's test rejects a true null 6.1--8.4% of the time at
#'   K = 5 and 13.8--16.6% at K = 10, Alexander-Govern's 5.0--6.6% and
#'   7.1--8.0%, the bootstrap 3.1--4.4% and 2.6--4.1% (conservative); with 5
#'   or 10 per group the bootstrap and Alexander-Govern are at 4.7--5.7%
#'   and Welch's at 5.3--8.8%. Choose the bootstrap when the groups are
#'   small and many.
#' @param B,seed For `anova(test = "bootstrap")`: replicates and seed (the
#'   user's random stream is left as it was).
#' @param newdata A factor or character vector of group levels, or a data
#'   frame holding the grouping variable.
#' @param interval `"none"` or `"confidence"`.
#' @param se.fit Return standard errors too.
#' @param REML For `logLik()`: the REML log-likelihood; by default for fits
#'   with `variance = "reml"`.
#' @param digits Digits to print.
#' @param ... Unused.
#' @name vekra_groupfit-methods
#' @examples
#' fit <- fit_group_effects(weight ~ feed, data = chickwts)
#' anova(fit)
#' predict(fit, c("casein", "linseed"), interval = "confidence")
#' logLik(fit)
#' head(residuals(fit, type = "pearson"))
NULL

#' @rdname vekra_groupfit-methods
#' @export
coef.vekra_groupfit <- function(object, ...) object$effects

#' @rdname vekra_groupfit-methods
#' @export
vcov.vekra_groupfit <- function(object, ...) effects_vcov(object)

#' @rdname vekra_groupfit-methods
#' @export
confint.vekra_groupfit <- function(object, parm, level = 0.95, ...) {
  tab <- estimate_table(object, level)
  if (missing(parm)) parm <- names(object$effects)
  keep <- if (is.numeric(parm)) parm else match(parm, rownames(tab))
  if (anyNA(keep) || any(keep < 1L | keep > nrow(tab))) {
    stop_arg("confint", "parm", "names an unknown effect", "names of the effects or \"(grand mean)\" are expected")
  }
  a <- (1 - level) / 2
  ci <- tab[keep, c("lower", "upper"), drop = FALSE]
  dimnames(ci) <- list(rownames(tab)[keep], sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
  ci
}

center_label <- function(x) {
  if (identical(x$center, "precision")) "the precision-weighted grand mean" else "the mean of the group means"
}

fit_label <- function(x) {
  switch(x$robust,
         none = sprintf("%s group variances", toupper(x$variance)),
         huber = sprintf("Huber proposal 2, k = %s", format(x$k)),
         biweight = "biweight MM locations")
}

#' @rdname vekra_groupfit-methods
#' @export
print.vekra_groupfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("One-way effects with a variance per group (%s), %d groups, N = %d\n",
              fit_label(x), length(x$effects), x$N))
  cat(center_label(x), ": ", format(x$grand_mean, digits = digits), "\n", sep = "")
  print(x$effects, digits = digits)
  if (x$robust != "none") print_group_convergence(x)
  invisible(x)
}

print_group_convergence <- function(x) {
  bad <- sum(!x$converged)
  cat(if (bad == 0L) sprintf("Converged in every group (at most %d iterations)\n", max(x$iterations))
      else sprintf("NOT converged in %d of %d groups\n", bad, length(x$converged)))
}

#' @rdname vekra_groupfit-methods
#' @export
summary.vekra_groupfit <- function(object, ...) {
  tab <- estimate_table(object)
  table <- cbind(Estimate = tab[, "estimate"], `Std. Error` = tab[, "se"], df = tab[, "df"],
                 `t value` = tab[, "t"], `Pr(>|t|)` = tab[, "p"])
  groups <- cbind(n = object$sizes, location = object$means, sd = sqrt(object$sigma2))
  # the fit extended by its tables, as nlme's summary of a gls fit
  structure(c(unclass(object), list(coefficients = table, groups = groups, welch = anova(object))),
            class = c("summary.vekra_groupfit", class(object)))
}

#' @rdname vekra_groupfit-methods
#' @export
print.summary.vekra_groupfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x
  cat("Call:\n")
  print(f$call)
  cat(sprintf("\nOne-way effects with a variance per group (%s), N = %d\n", fit_label(f), f$N))
  if (f$robust == "none") {
    ll <- stats::logLik(f)
    cat("\n")
    print(data.frame(AIC = stats::AIC(ll), BIC = stats::BIC(ll), logLik = as.numeric(ll),
                     row.names = ""), digits = digits)
  }
  cat("\nGroups:\n")
  print(x$groups, digits = digits)
  cat(sprintf("\nEffects (deviations from %s):\n", center_label(f)))
  stats::printCoefmat(x$coefficients, digits = digits, cs.ind = 1:2, tst.ind = 4L, dig.tst = digits)
  if (!is.null(f$boot)) {
    cat(sprintf("p-values of the effects from generalized pivotal quantities, of the centre from its bootstrap-t distribution (%d replicates)\n", f$boot$B))
  }
  w <- x$welch
  cat(sprintf("\nWelch test of equal means: F = %s on %s and %s df, p-value %s\n",
              format(w$F, digits = digits), format(w$df1, digits = digits),
              format(w$df2, digits = digits), format.pval(w$p.value, digits = digits)))
  if (f$robust != "none") print_group_convergence(f)
  invisible(x)
}

#' @rdname vekra_groupfit-methods
#' @export
anova.vekra_groupfit <- function(object, test = c("welch", "bootstrap", "alexander-govern"),
                                 B = 10000L, seed = 1L, ...) {
  if (length(list(...))) {
    stop_arg("anova", "...", "holds further fits", "tests of equal means of one fit are offered; compare fits by their own tests")
  }
  test <- as_choice(test, c("welch", "bootstrap", "alexander-govern"), "anova", "test")
  if (test == "welch") {
    return(structure(data.frame(F = object$F, df1 = object$df1, df2 = object$df2, p.value = object$p.value),
                     heading = "Welch's heteroscedastic F test of equal group means",
                     class = c("anova", "data.frame")))
  }
  m <- matrix(object$means)
  v <- matrix(object$welch_var)
  n <- unname(object$sizes)
  if (test == "alexander-govern") {
    r <- alexander_govern_columns(m, v, n)
    return(structure(data.frame(statistic = r$statistic, df = r$df, p.value = r$p.value),
                     heading = "Alexander-Govern test of equal group means (chi-square)",
                     class = c("anova", "data.frame")))
  }
  r <- bootstrap_means_columns(m, v, n, B = as_count(B, "anova", "B"), seed = as_seed(seed, "anova"))
  structure(data.frame(statistic = r$statistic, B = r$B, p.value = r$p.value, mc.se = r$mc_se),
            heading = sprintf("Parametric bootstrap test of equal group means under unequal variances (%d replicates, seed %d; mc.se is the Monte Carlo SE of the p-value)",
                              r$B, as_seed(seed, "anova")),
            class = c("anova", "data.frame"))
}

#' @rdname vekra_groupfit-methods
#' @export
fitted.vekra_groupfit <- function(object, ...) {
  stats::naresid(object$na.action, fit_values(object))
}

# The fitted values of a one-response fit, each observation's group location,
# and its residuals, y less those: not stored in the fit, made on demand.
fit_values <- function(object) unname(object$means)[object$group]
fit_residuals <- function(object) object$y - fit_values(object)

#' @rdname vekra_groupfit-methods
#' @export
residuals.vekra_groupfit <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  r <- fit_residuals(object)
  if (type == "pearson") r <- r / sqrt(object$sigma2[as.integer(object$group)])
  stats::naresid(object$na.action, unname(r))
}

#' @rdname vekra_groupfit-methods
#' @export
nobs.vekra_groupfit <- function(object, ...) object$N

#' @rdname vekra_groupfit-methods
#' @export
predict.vekra_groupfit <- function(object, newdata, se.fit = FALSE,
                                   interval = c("none", "confidence"), level = 0.95, ...) {
  interval <- match.arg(interval)
  lev <- names(object$means)
  if (missing(newdata)) {
    groups <- as.character(object$group)
  } else {
    if (is.data.frame(newdata)) {
      if (is.null(newdata[[object$group_name]])) {
        stop_arg("predict", "newdata", sprintf("has no column %s", dQuote(object$group_name, FALSE)),
                 "a data frame holding the grouping variable is expected")
      }
      newdata <- newdata[[object$group_name]]
    }
    groups <- as.character(newdata)
  }
  at <- match(groups, lev)
  if (anyNA(at)) {
    stop_arg("predict", "newdata", sprintf("holds the unknown group %s", dQuote(groups[is.na(at)][1L], FALSE)),
             sprintf("levels of the fit (%s) are expected", paste(utils::head(lev, 5L), collapse = ", ")))
  }
  fit <- unname(object$means[at])
  se <- unname(sqrt(object$var_means[at]))
  if (interval == "none" && !se.fit) return(fit)
  out <- list(fit = fit)
  if (interval == "confidence") {
    q <- stats::qt(1 - (1 - level) / 2, object$sizes[at] - 1)
    out$fit <- cbind(fit = fit, lwr = fit - q * se, upr = fit + q * se)
  }
  if (se.fit) {
    out$se.fit <- se
    out$df <- unname(object$sizes[at] - 1)
  }
  if (!se.fit) out$fit else out
}

#' @rdname vekra_groupfit-methods
#' @export
logLik.vekra_groupfit <- function(object, REML = object$variance == "reml", ...) {
  if (object$robust != "none") {
    stop_arg("logLik", "object", sprintf("is a %s fit", object$robust), "a robust fit has no likelihood")
  }
  n <- object$sizes
  N <- object$N
  K <- length(n)
  s2 <- if (REML) object$rss / (n - 1) else object$rss / n
  # -1/2 sum over observations of log(2 pi s2) + r^2 / s2; REML drops the K
  # means and adds -1/2 log|X' S^-1 X| = -1/2 sum log(n_k / s2_k).
  ll <- -0.5 * sum(n * log(2 * pi * s2) + object$rss / s2)
  if (REML) ll <- ll + 0.5 * K * log(2 * pi) - 0.5 * sum(log(n / s2))
  structure(ll, df = 2L * K, nobs = if (REML) N - K else N, class = "logLik")
}

#' @rdname vekra_groupfit-methods
#' @export
plot.vekra_groupfit <- function(x, level = 0.95, ...) {
  ci <- stats::confint(x, level = level)
  est <- x$effects
  K <- length(est)
  graphics::plot(est, seq_len(K), xlim = range(ci), yaxt = "n", pch = 19,
                 xlab = sprintf("effect about %s, %g%% interval", sub("^the ", "", center_label(x)), 100 * level),
                 ylab = "", ...)
  graphics::axis(2, seq_len(K), names(est), las = 1)
  graphics::segments(ci[, 1L], seq_len(K), ci[, 2L], seq_len(K))
  graphics::abline(v = 0, col = "grey")
  invisible(x)
}

# broom-style summaries; registered for the generics package when installed.
tidy.vekra_groupfit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  s <- estimate_table(x, conf.level)
  out <- data.frame(term = rownames(s), estimate = s[, "estimate"], std.error = s[, "se"],
                    df = s[, "df"], statistic = s[, "t"], p.value = s[, "p"], row.names = NULL)
  if (conf.int) {
    out$conf.low <- s[, "lower"]
    out$conf.high <- s[, "upper"]
  }
  attr(out, "center") <- x$center
  out
}

glance.vekra_groupfit <- function(x, ...) {
  w <- anova(x)
  ll <- if (x$robust == "none") stats::logLik(x) else NA
  data.frame(nobs = x$N, groups = length(x$effects), statistic = w$F, df = w$df1,
             df.residual = w$df2, p.value = w$p.value, logLik = as.numeric(ll),
             AIC = if (x$robust == "none") stats::AIC(ll) else NA_real_,
             BIC = if (x$robust == "none") stats::BIC(ll) else NA_real_,
             converged = all(x$converged))
}
