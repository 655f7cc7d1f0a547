# The one-way random-effects model with a variance per group, from raw data,
# from group summaries or from estimates with known variances.

#' Fit the one-way random-effects model with a variance per group
#'
#' The model is \eqn{y_{ki} = \mu + u_k + e_{ki}}{y[k, i] = mu + u_k + e[k, i]}
#' with \eqn{u_k \sim N(0, \tau^2)}{u_k ~ N(0, tau^2)} and
#' \eqn{e_{ki} \sim N(0, \sigma_k^2)}{e[k, i] ~ N(0, sigma_k^2)}, for groups
#' k = 1..K of \eqn{n_k}{n_k} observations: laboratories of an
#' inter-laboratory study, sites of a multi-centre trial, studies of a
#' meta-analysis. It is the model of `nlme::lme(y ~ 1, random = ~ 1 | g,
#' weights = varIdent(form = ~ 1 | g))`, and with known variances of the
#' group estimates that of `metafor::rma(yi, vi)`.
#'
#' **Data.** Three forms give the same model:
#' * raw data, `fit_random_groups(y ~ g, data)` or `fit_random_groups(y, g = g)`;
#' * group summaries, `fit_random_groups(means = , sds = , sizes = )`: the
#'   means, standard deviations and sizes are sufficient, and give the fit of
#'   the raw data to rounding;
#' * estimates with known variances (meta-analysis input),
#'   `fit_random_groups(estimates = , variances = )`.
#'
#' With raw data the likelihood of group k depends on the data only through
#' \eqn{n_k}{n_k}, the mean \eqn{m_k}{m_k} and the sum of squares
#' \eqn{RSS_k}{RSS_k}: \eqn{m_k \sim N(\mu, \tau^2 + \sigma_k^2/n_k)}{m_k ~ N(mu, tau^2 + sigma_k^2 / n_k)}
#' and \eqn{RSS_k/\sigma_k^2 \sim \chi^2_{n_k - 1}}{RSS_k / sigma_k^2 ~ chi^2(n_k - 1)},
#' independently. A group needs two observations (one observation carries no
#' information on its own variance); groups of one are refused.
#'
#' **Estimates.** `method = "REML"` (the default) and `"ML"` maximise the
#' restricted or full likelihood in \eqn{(\mu, \tau^2, \sigma_1^2, \ldots, \sigma_K^2)}{(mu, tau^2, sigma_1^2, ..., sigma_K^2)},
#' closed in form over the group summaries, by Newton's method in
#' \eqn{(\log\tau^2, \log\sigma_k^2)}{(log tau^2, log sigma_k^2)} with
#' \eqn{\mu}{mu} profiled out; each step costs O(K) (the Hessian is an
#' arrowhead plus a rank-two term), falls back to Fisher scoring where the
#' Hessian is not negative definite, and is halved until the criterion does
#' not fall, so no step leaves the parameter space. The fit with
#' \eqn{\tau^2 = 0}{tau^2 = 0} is made first; \eqn{\hat\tau^2 = 0}{tau2 = 0}
#' is the estimate when the criterion falls from there. `"PM"`
#' (Paule-Mandel) and `"DL"` (DerSimonian-Laird) are the moment estimators
#' of \eqn{\tau^2}{tau^2}, computed with the within-group variances
#' \eqn{s_k^2 = RSS_k/(n_k - 1)}{s_k^2 = RSS_k / (n_k - 1)}, which are then
#' the estimates of \eqn{\sigma_k^2}{sigma_k^2}. In every case
#' \eqn{\hat\mu = \sum_k w_k m_k / \sum_k w_k}{mu = sum w_k m_k / sum w_k}
#' with \eqn{w_k = 1/(\hat\tau^2 + \hat\sigma_k^2/n_k)}{w_k = 1 / (tau2 + sigma_k^2 / n_k)}.
#' Standard errors of \eqn{\tau^2}{tau^2} and the \eqn{\sigma_k^2}{sigma_k^2}
#' come from the expected information (REML's for `"PM"` and `"DL"`,
#' whose \eqn{\sigma_k^2}{sigma_k^2} have \eqn{s_k^2\sqrt{2/(n_k-1)}}{s_k^2 sqrt(2 / (n_k - 1))}).
#' `converged` is `TRUE` when the estimating equations hold at the returned
#' value (the Newton decrement is below `tol`, or at
#' \eqn{\tau^2 = 0}{tau^2 = 0} the derivative in \eqn{\tau^2}{tau^2} is not
#' positive); otherwise the fit warns.
#'
#' **The interval for \eqn{\mu}{mu}.** With few observations per group the
#' estimated group variances make the weights \eqn{w_k}{w_k} so noisy that
#' intervals built on them fail: in the study below (K = 5, 10, 20; 3 to 30
#' per group) the Knapp-Hartung interval about the REML estimate
#' (`type = "knha"`, t on K - 1 df with the weighted residual variance)
#' covered 0.72-0.94 at 3 per group and 0.86-0.96 at 30 (with K = 5 and
#' group standard deviations 16-fold apart the weights' dependence on
#' \eqn{\hat\tau^2}{tau2} undoes it even then), the model-based z interval
#' 0.71-0.97, `lme`'s interval 0.70-1 and `rma`'s on the group means 0.71-1.
#' The default interval (`type = "means"`) is the t interval about the
#' mean of the group means, \eqn{\bar m \pm c\, s_m/\sqrt K}{mbar +- c s_m / sqrt(K)},
#' with \eqn{s_m^2}{s_m^2} the variance of the group means. With Student's
#' quantile on K - 1 df for c it is exact when the groups share their size
#' and variance, whatever \eqn{\tau^2}{tau^2}, and conservative when the
#' variances of the group means differ (it covered up to 0.995 with
#' \eqn{\tau^2}{tau^2} small and standard deviations 16-fold apart). c is
#' instead the quantile of that t statistic when the group means are
#' independent and normal with the variances
#' \eqn{\tilde\tau^2 + \tilde s_k^2/n_k}{tau2~ + s_k^2~ / n_k} as estimated:
#' \eqn{\tilde\tau^2}{tau2~} the larger of the REML (or ML) estimate and
#' the median-unbiased Q-profile one (where Q equals its
#' \eqn{\chi^2_{K-1}}{chi2(K - 1)} median), and \eqn{\tilde s_k^2}{s_k^2~}
#' the within-group variances with the spread of their logarithms shrunk by
#' the part of it that their sampling noise (\eqn{\psi'((n_k - 1)/2)}{trigamma((n_k - 1) / 2)}
#' each) explains, so that groups of equal variances are not taken for
#' unequal ones. The quantile is the order statistic over 1000 draws from
#' seed 1, the same draws for every feature (the user's random number stream
#' is left as it was). It covered 0.921-0.974 over the 192 designs with
#' 1000 replicates each (11 outside 0.93-0.97, by at most 1.3 Monte Carlo
#' SEs), and 0.934-0.968, every design inside 0.93-0.97, on 5000 new
#' replicates each (Monte Carlo SE 0.003). Its centre
#' \eqn{\bar m}{mbar} is in `fit$mean_of_means`; it is not
#' \eqn{\hat\mu}{mu}, which `coef()` gives. For estimates with known variances the default is
#' `"knha"`, the meta-analysis convention.
#'
#' **Prediction.** The prediction interval for the mean of a new group is
#' \eqn{\bar m \pm t_{K-1} s_m \sqrt{1 + 1/K}}{mbar +- t(K - 1) s_m sqrt(1 + 1/K)}
#' (`type = "means"`, for the observed mean of a new group like the others;
#' for its true mean it covered 0.955-1 in the study, 0.958-1 with K >= 10,
#' conservatively), or
#' \eqn{\hat\mu \pm t_{K-1}\sqrt{\hat\tau^2 + SE^2}}{mu +- t(K - 1) sqrt(tau2 + SE^2)}
#' with the Knapp-Hartung SE (`"knha"`, metafor's with `test = "knha"`).
#'
#' **Heterogeneity.** \eqn{I^2 = \hat\tau^2/(\hat\tau^2 + \tilde s^2)}{I2 = tau2 / (tau2 + s2)}
#' and \eqn{H^2 = (\hat\tau^2 + \tilde s^2)/\tilde s^2}{H2 = (tau2 + s2) / s2}
#' with the typical within variance
#' \eqn{\tilde s^2 = (K - 1)\sum w^0 / ((\sum w^0)^2 - \sum (w^0)^2)}{s2 = (K - 1) sum w0 / ((sum w0)^2 - sum w0^2)},
#' \eqn{w^0_k = 1/(s_k^2/n_k)}{w0_k = n_k / s_k^2}, as metafor. Tests of
#' \eqn{\tau^2 = 0}{tau^2 = 0} ([anova()][vekra_randomfit-methods]), the
#' first the one to use: for raw data and group summaries, the parametric
#' bootstrap of Cochran's Q (`fit$Q_boot`: each group's mean drawn with its
#' estimated variance \eqn{s_k^2/n_k}{s_k^2 / n_k} and that variance from
#' its \eqn{\chi^2_{n_k - 1}}{chi2(n_k - 1)}, \eqn{10^4}{10^4} draws from
#' seed 1, \eqn{10^6/K}{10^6 / K} beyond 100 groups and at least 1000,
#' the user's random number stream left as it was; for a matrix
#' response its `summary()` computes it); Cochran's Q with the
#' estimated variances on K - 1 df (exact for known variances only); the
#' likelihood-ratio test on the boundary (\eqn{\frac12\chi^2_0 + \frac12\chi^2_1}{1/2 chi2(0) + 1/2 chi2(1)});
#' and Welch's test of equal group means. Intervals for
#' \eqn{\tau^2}{tau^2}: the profile likelihood (REML or ML, maximised over
#' \eqn{\mu}{mu} and the group variances at each \eqn{\tau^2}{tau^2}; the
#' default for raw data) and the Q-profile.
#'
#' **Coverage** measured by `bench/coverage-random.R` over 192 designs (K =
#' 5, 10, 20; 3, 5, 10, 30 per group; \eqn{\tau^2/\bar\sigma^2}{tau^2 / sigma-bar^2}
#' = 0, 0.25, 1, 4, with \eqn{\bar\sigma^2}{sigma-bar^2} the mean of
#' \eqn{\sigma_k^2/n_k}{sigma_k^2 / n_k}; equal standard deviations or a
#' ratio of 16; balanced or n and 2n), 1000 replicates a design: see
#' `bench/results.md`. The profile-likelihood interval of
#' \eqn{\tau^2}{tau^2} covered 0.82-0.99, the Q-profile 0.21-0.97 (Q with
#' estimated variances is too large in small groups). At the 5% level
#' with \eqn{\tau^2 = 0}{tau^2 = 0} (48 designs, Monte Carlo SE 0.007),
#' the bootstrap test rejected 0.030-0.059 of the time (0.030-0.059 at 3
#' per group, 0.040-0.058 at 30); Cochran's Q on
#' \eqn{\chi^2}{chi2} 0.29-0.82 at 3 per group and 0.05-0.11 at 30; the
#' likelihood-ratio test 0.06-0.26 and 0.03-0.06; Welch's test 0.06-0.33
#' and 0.04-0.06. Every design's figures are in `bench/coverage-random.md`.
#'
#' All statistics are computed in scaled form (locations about the most
#' precise group's in units of the largest within-group standard error), so
#' `y * 1e-110` and `y * 1e110` give the fit of `y` in those units.
#'
#' **Robust fits.** `robust = "huber"` or `"biweight"` take each group's
#' robust location and scale (as [fit_group_effects()]) in place of its mean
#' and standard deviation, with the variance of the location in place of
#' \eqn{\sigma_k^2/n_k}{sigma_k^2 / n_k}; the fit then maximises the same
#' criterion over those summaries, an approximation with no likelihood.
#'
#' @param y A formula `response ~ group`, or a numeric response (a vector, or
#'   a matrix of responses) with `g`.
#' @param data,subset,na.action As for [lm()], with a formula.
#' @param g Groups of a response given as a vector or matrix.
#' @param method `"REML"`, `"ML"`, `"PM"` or `"DL"`.
#' @param robust `"none"`, `"huber"` or `"biweight"`.
#' @param level Confidence level of the intervals the fit holds.
#' @param means,sds,sizes Group means, standard deviations and sizes (a
#'   named vector names the groups).
#' @param estimates,variances Estimates and their known variances.
#' @param features For a matrix response: `"columns"` (each column a
#'   feature) or `"rows"`.
#' @param tau2 `NULL` to estimate \eqn{\tau^2}{tau^2}, or a value to hold
#'   it at (`tau2 = 0` is the common-mean model, nested in the fit).
#' @param profile Compute the profile-likelihood interval of
#'   \eqn{\tau^2}{tau^2} (several constrained fits a feature); `NULL`: for a
#'   single response, not for a matrix response.
#' @param k Huber's tuning constant.
#' @param tol,maxit Convergence tolerance (of the Newton decrement) and the
#'   largest number of iterations.
#' @param control Settings from [vekra_control()] (`tol`, `maxit`, `k`), in
#'   place of the arguments of those names.
#' @return An object of class `"vekra_randomfit"` (`"vekra_randomfits"` for
#'   a matrix response, see [vekra_randomfits-methods]): a list with `mu`,
#'   `se_mu` (Knapp-Hartung), `se_model` (\eqn{1/\sqrt{\sum w_k}}{1 / sqrt(sum w)}),
#'   `tau2`, `se_tau2`, `sigma2` and `se_sigma2` (per group), `means`,
#'   `sizes`, `var_locations` (\eqn{\hat\sigma_k^2/n_k}{sigma_k^2 / n_k}),
#'   `weights` (relative, summing to one), `mean_of_means`, the intervals
#'   `ci_means`, `ci_knha`, `ci_wald`, `pi_means`, `pi_knha`, `tau2_profile`,
#'   `tau2_q`, the statistics `Q`, `Q_p`, `I2`, `H2`, `lr`, `lr_p`,
#'   `welch` and (one response of raw data or summaries) `Q_boot`, `logLik`, `converged`, `iterations`, `method`, `form`
#'   (`"raw"`, `"summary"` or `"known"`), `level` and `call`.
#' @references Paule, R. C. and Mandel, J. (1982). Consensus values and
#'   weighting factors. *Journal of Research of the National Bureau of
#'   Standards* 87, 377--385. DerSimonian, R. and Laird, N. (1986).
#'   Meta-analysis in clinical trials. *Controlled Clinical Trials* 7,
#'   177--188. Knapp, G. and Hartung, J. (2003). Improved tests for a random
#'   effects meta-regression with a single covariate. *Statistics in
#'   Medicine* 22, 2693--2710. Bakirov, N. K. and Szekely, G. J. (2006).
#'   Student's t-test for Gaussian scale mixtures. *Journal of Mathematical
#'   Sciences* 139, 6497--6505.
#' @examples
#' # eight laboratories measuring the same material
#' set.seed(8)
#' lab <- factor(rep(sprintf("lab%d", 1:8), times = c(4, 6, 5, 3, 8, 4, 5, 6)))
#' within_sd <- c(0.2, 0.5, 0.3, 1, 0.4, 0.2, 0.6, 0.3)
#' y <- 10 + rnorm(8, sd = 0.4)[lab] + rnorm(length(lab), sd = within_sd[lab])
#' fit <- fit_random_groups(y ~ lab, data = data.frame(y, lab))
#' fit
#' confint(fit)
#' # the same fit from the laboratories' summaries
#' s <- fit_random_groups(means = tapply(y, lab, mean), sds = tapply(y, lab, sd),
#'                        sizes = table(lab))
#' c(coef(fit)[1:2], coef(s)[1:2])
#' plot(fit)
#' @export
fit_random_groups <- function(y, data, subset, na.action, g = NULL,
                              method = c("REML", "ML", "PM", "DL"),
                              robust = c("none", "huber", "biweight"), level = 0.95,
                              means = NULL, sds = NULL, sizes = NULL,
                              estimates = NULL, variances = NULL,
                              features = c("columns", "rows"), tau2 = NULL, profile = NULL,
                              k = 1.5, tol = 1e-10, maxit = 200L, control = NULL) {
  fn <- "fit_random_groups"
  use_control(control, fn, c("tol", "maxit", "k"))
  method <- as_choice(method, c("REML", "ML", "PM", "DL"), fn, "method")
  robust <- as_choice(robust, c("none", "huber", "biweight"), fn, "robust")
  features <- as_choice(features, c("columns", "rows"), fn, "features")
  level <- open_unit_scalar(level, fn, "level")
  ctl <- check_control(tol, maxit, fn)
  if (!is.null(tau2)) {
    tau2 <- as_real_scalar(tau2, fn, "tau2")
    if (!is.finite(tau2) || tau2 < 0) {
      stop_arg(fn, "tau2", sprintf("is %s", format(tau2)), "NULL (estimate it) or a finite value >= 0 is expected")
    }
    if (method %in% c("PM", "DL")) {
      stop_arg(fn, "tau2", "is given with a moment method", "hold tau2 only with method \"REML\" or \"ML\"")
    }
  }
  summary_form <- !is.null(means) || !is.null(sds) || !is.null(sizes)
  known_form <- !is.null(estimates) || !is.null(variances)
  forms <- c(raw = !missing(y), summary = summary_form, known = known_form)
  if (sum(forms) != 1L) {
    stop_arg(fn, "y", if (sum(forms) == 0L) "is missing and no summaries are given"
             else sprintf("is given with %s", paste(names(forms)[forms], collapse = " and ")),
             "one of: a formula or response with 'g'; 'means', 'sds' and 'sizes'; 'estimates' and 'variances'")
  }
  if (!is.null(profile)) profile <- as_flag(profile, fn, "profile")
  opts <- list(method = method, level = level, tau2 = tau2, tol = ctl$tol, maxit = ctl$maxit, profile = profile)
  if (summary_form || known_form) {
    if (robust != "none") stop_arg(fn, "robust", sprintf("is \"%s\"", robust), "robust fits need the raw data")
    fit <- if (summary_form) random_from_summaries(means, sds, sizes, fn, opts)
           else random_from_known(estimates, variances, fn, opts)
  } else if (inherits(y, "formula")) {
    fit <- random_from_formula(y, data, subset, na.action, features, robust, k, fn, opts,
                               match.call(expand.dots = FALSE), parent.frame(),
                               missing(data), missing(subset), missing(na.action))
  } else {
    if (is.null(g)) stop_arg(fn, "g", "is missing", "the groups of the observations are expected with a response vector")
    if (!is.factor(g) && !is.character(g) && !(is.numeric(g) && !is.object(g))) {
      stop_arg(fn, "g", paste("is", kind_of(g)), "a factor, character vector or group codes are expected")
    }
    if (is.matrix(y)) {
      fit <- random_from_raw(y, g, fn, "g", features, robust, k, opts)
    } else {
      y <- as_real(y, fn, "y")
      if (length(g) != length(y)) {
        stop_arg(fn, "g", sprintf("has %d elements", length(g)),
                 sprintf("one group per observation (%d) is expected", length(y)))
      }
      act <- if (missing(na.action)) getOption("na.action", "na.omit") else na.action
      mf <- stats::model.frame(~ y + g, data = list(y = y, g = g), na.action = act,
                               drop.unused.levels = TRUE)
      fit <- random_from_raw(mf$y, mf$g, fn, "g", features, robust, k, opts)
      fit$na.action <- attr(mf, "na.action")
    }
  }
  fit$call <- match.call()
  if (!all(fit$converged)) {
    bad <- sum(!fit$converged)
    warn_unconverged(fn, sprintf("of the %s fit", method),
                     if (length(fit$converged) > 1L) sprintf("for %d of %d features", bad, length(fit$converged)) else "")
  }
  fit
}

# A formula fit: the model frame as lm() makes it.
random_from_formula <- function(f, data, subset, na.action, features, robust, k, fn, opts, mc, env,
                                no_data, no_subset, no_na) {
  if (length(f) != 3L || length(all.vars(f[[3L]])) != 1L) {
    stop_arg(fn, "y", sprintf("is the formula %s", deparse1(f)),
             "a formula 'response ~ group' with one grouping variable is expected")
  }
  if (features == "rows") {
    if (!no_subset || !no_na) {
      stop_arg(fn, "features", "is \"rows\"", "'subset' and 'na.action' apply to features in columns only")
    }
    where <- if (no_data) environment(f) else data
    Y <- eval(f[[2L]], where, environment(f))
    g <- eval(f[[3L]], where, environment(f))
    fit <- random_from_raw(Y, g, fn, deparse1(f[[3L]]), features, robust, k, opts)
  } else {
    mf <- mc[c(1L, match(c("y", "data", "subset"), names(mc), 0L))]
    names(mf)[names(mf) == "y"] <- "formula"
    mf$drop.unused.levels <- TRUE
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, env)
    if (!is.matrix(model.response(mf))) {
      act <- if (no_na) getOption("na.action", "na.omit") else na.action
      mf <- match.fun(act)(mf)
    }
    fit <- random_from_raw(model.response(mf), mf[[2L]], fn, names(mf)[2L], features, robust, k, opts)
    fit$na.action <- attr(mf, "na.action")
  }
  fit$formula <- f
  fit
}

# Raw data: one grouped pass (native kernels) gives every feature's group
# means and sums of squares, or robust locations and scales.
random_from_raw <- function(y, g, fn, gname, features, robust, k, opts) {
  many <- is.matrix(y)
  rows <- is.matrix(y) && features == "rows"
  if (is.matrix(y)) {
    Y <- as_real_matrix(y, fn, "y")
    # the search for the first value that is not finite only when the sum
    # says there is one
    if (!is.finite(sum(Y))) check_finite_matrix(if (rows) t(Y) else Y, fn, features)
  } else {
    Y <- as_real(unname(y), fn, "y")
    bad <- which(!is.finite(Y))
    if (length(bad)) {
      stop_arg(fn, "y", sprintf("[%d] is %s", bad[1L], format(Y[bad[1L]])),
               "finite observations are expected (missing values are handled by 'na.action')")
    }
    Y <- matrix(Y, ncol = 1L)
  }
  N <- if (rows) ncol(Y) else nrow(Y)
  if (length(g) != N) {
    stop_arg(fn, gname, sprintf("has %d elements", length(g)), sprintf("one group per observation (%d) is expected", N))
  }
  if (anyNA(g)) stop_arg(fn, gname, sprintf("has %d missing values", sum(is.na(g))), "complete groups are expected")
  g <- if (is.factor(g)) droplevels(g) else factor(g)
  lev <- levels(g)
  K <- length(lev)
  if (K < 2L) stop_arg(fn, gname, sprintf("has %d group%s", K, if (K == 1L) "" else "s"), "at least two groups are needed")
  codes <- as.integer(g)
  sizes <- tabulate(codes, K)
  small <- which(sizes < 2L)
  if (length(small)) {
    stop_arg(fn, gname, sprintf("has 1 observation in group %s", dQuote(lev[small[1L]], FALSE)),
             "every group needs at least two (one observation carries no information on its variance)")
  }
  ctl <- list(tol = 1e-10, maxit = 200L)
  if (robust == "huber") k <- positive_scalar(k, fn, "k")
  core <- oneway_core(Y, codes, K, sizes, "reml", robust, k, ctl, rows)
  failed <- core$status != "ok" & core$status != "not converged"
  if (any(failed)) {
    e <- which(failed, arr.ind = TRUE)[1L, ]
    stop(sprintf("%s(): the %s fit of group %s has no estimate: %s", fn, robust,
                 dQuote(lev[e[1L]], FALSE), core$status[e[1L], e[2L]]), call. = FALSE)
  }
  d <- sizes - 1
  if (robust == "none") {
    S <- core$rss
    a <- matrix(1 / sizes, K, ncol(S))
  } else {
    S <- core$sigma2 * d
    a <- core$var_means / core$sigma2
  }
  fit <- random_core_fit(core$means, S, d, a, core$scale, lev, fn, opts, many,
                         feature_names = (if (rows) rownames(Y) else colnames(Y)))
  if (!many) {
    loc_var <- if (robust == "none") core$rss / d / sizes else core$var_means
    fit$Q_boot <- random_boot_test(core$means, loc_var, sizes)
  }
  fit$sizes <- stats::setNames(sizes, lev)
  fit$robust <- robust
  fit$k <- if (robust == "huber") k else NA_real_
  fit$form <- "raw"
  fit$group <- g
  fit$group_name <- gname
  fit$N <- N
  if (!many) {
    fit$y <- Y[, 1L]
    fit$means <- stats::setNames(drop(core$means) * core$scale, lev)
  } else {
    fit$features <- features
  }
  fit
}

# Group summaries: means, standard deviations and sizes.
random_from_summaries <- function(means, sds, sizes, fn, opts) {
  for (nm in c("means", "sds", "sizes")) {
    if (is.null(get(nm))) stop_arg(fn, nm, "is missing", "'means', 'sds' and 'sizes' are given together")
  }
  lev <- names(means) %||% names(sds) %||% names(sizes)
  means <- as_real(unname(c(means)), fn, "means")
  K <- length(means)
  if (K < 2L) stop_arg(fn, "means", sprintf("has %d element%s", K, if (K == 1L) "" else "s"), "at least two groups are needed")
  sds <- as_per_group(unname(c(sds)), K, fn, "sds")
  sizes <- as_sizes(unname(c(sizes)), K, fn)
  check_finite(means, fn, "means", "finite group means are expected")
  check_finite(sds, fn, "sds", "finite standard deviations are expected")
  if (anyNA(sizes) || any(sizes < 2L)) {
    at <- which(is.na(sizes) | sizes < 2L)[1L]
    stop_arg(fn, "sizes", sprintf("[%d] is %s", at, format(sizes[at])),
             "every group needs at least two observations (one carries no information on its variance)")
  }
  if (any(sds <= 0)) {
    at <- which(sds <= 0)[1L]
    stop_arg(fn, "sds", sprintf("[%d] is %s", at, format(sds[at])), "positive standard deviations are expected")
  }
  if (is.null(lev)) lev <- as.character(seq_len(K))
  d <- sizes - 1
  # sums of squares at a power-of-two scale of the standard deviations, so
  # that none overflows or underflows
  sc <- 2^floor(log2(max(sds)))
  m <- matrix(means / sc)
  S <- matrix(d * (sds / sc)^2)
  fit <- random_core_fit(m, S, d, matrix(1 / sizes), sc, lev, fn, opts, FALSE)
  fit$Q_boot <- random_boot_test(m, S / d / sizes, sizes)
  fit$sizes <- stats::setNames(sizes, lev)
  fit$means <- stats::setNames(means, lev)
  fit$robust <- "none"
  fit$form <- "summary"
  fit$N <- sum(sizes)
  fit
}

# The test of tau^2 = 0 that holds its size with estimated variances: the
# parametric bootstrap of Cochran's Q under tau^2 = 0, each group's
# location drawn with its estimated variance v_k and that variance drawn
# from its chi^2 on n_k - 1 df (bootstrap_means_columns(): 10^4 draws from
# seed 1, fewer beyond 100 groups, 10^6 / K and at least 1000, so that the
# draws stay within 2 x 10^6; the caller's random number stream left as it
# was).
random_boot_draws <- function(K) as.integer(min(10000, max(1000, round(1e6 / K))))

random_boot_test <- function(m, v, sizes) {
  b <- bootstrap_means_columns(m, v, sizes, B = random_boot_draws(nrow(m)), seed = 1L)
  data.frame(statistic = b$statistic, p.value = b$p.value, mc_se = b$mc_se, B = b$B)
}

# Estimates with known variances.
random_from_known <- function(estimates, variances, fn, opts) {
  if (is.null(estimates)) stop_arg(fn, "estimates", "is missing", "'estimates' and 'variances' are given together")
  if (is.null(variances)) stop_arg(fn, "variances", "is missing", "'estimates' and 'variances' are given together")
  lev <- names(estimates) %||% names(variances)
  est <- as_real(unname(c(estimates)), fn, "estimates")
  K <- length(est)
  if (K < 2L) stop_arg(fn, "estimates", sprintf("has %d element%s", K, if (K == 1L) "" else "s"), "at least two estimates are needed")
  v <- as_per_group(unname(c(variances)), K, fn, "variances")
  check_finite(est, fn, "estimates", "finite estimates are expected")
  check_finite(v, fn, "variances", "finite variances are expected")
  if (any(v <= 0)) {
    at <- which(v <= 0)[1L]
    stop_arg(fn, "variances", sprintf("[%d] is %s", at, format(v[at])), "positive variances are expected")
  }
  if (is.null(lev)) lev <- as.character(seq_len(K))
  fit <- random_core_fit(matrix(est), NULL, NULL, NULL, 1, lev, fn, opts, FALSE, q = matrix(v))
  fit$means <- stats::setNames(est, lev)
  fit$robust <- "none"
  fit$form <- "known"
  fit$N <- K
  fit
}

# The fit of every column from its summaries in the units of `unit` (a
# power of two per column, the scale at which the summaries were formed).
random_core_fit <- function(m, S, d, a, unit, lev, fn, opts, many, feature_names = NULL, q = NULL) {
  K <- nrow(m)
  p <- ncol(m)
  known <- is.null(S)
  # the scaled summaries in one native pass, which also finds the features
  # with a sum of squares not positive or not finite and gives the
  # locations in the data's units (re_scale() where a precision is NaN)
  sc <- .Call("random_scale_call", m, S, d, a, q, as.double(rep_len(unit, p)), threads_in_use(), PACKAGE = "vekra")
  in_r <- any(sc[[5L]] == 2L)
  flat <- if (in_r) {
    if (known) rep(FALSE, p) else !is.finite(cs_double(S)) | cs(S <= 0) > 0
  } else {
    sc[[5L]] == 1L
  }
  if (!many && any(flat)) {
    z <- which(!(S[, 1L] > 0))[1L]
    stop(sprintf("%s(): group %s has no spread; its variance is 0 and its weight infinite",
                 fn, dQuote(lev[z], FALSE)), call. = FALSE)
  }
  if (in_r) {
    if (any(flat)) {
      # features with a group of no spread get NA statistics
      S[, flat] <- 1
      m[, flat] <- 0
    }
    s <- if (known) re_scale(m, q = q) else re_scale(m, S = S, d = d, a = a)
    means <- m * rep(unit, each = K)
  } else {
    s <- list(m = sc[[1L]], K = K, p = p, known = known, ref = sc[[3L]], scale = sc[[4L]])
    if (known) s$q <- sc[[2L]] else s[c("S", "d", "a")] <- list(sc[[2L]], d, a)
    means <- sc[[6L]]
    sc <- NULL
  }
  s$ref <- s$ref * unit
  s$scale <- s$scale * unit
  fnames <- feature_names %||% as.character(seq_len(p))
  res <- re_results(s, opts$method, opts$level, opts$tau2, profile = opts$profile %||% !many, opts$tol, opts$maxit,
                    dimnames = if (many) list(lev, fnames))
  res$converged[flat] <- TRUE
  if (any(flat)) {
    for (nm in names(res)) {
      x <- res[[nm]]
      if (is.null(x) || nm %in% c("converged", "iterations")) next
      if (is.matrix(x) && ncol(x) == p && nrow(x) == K) res[[nm]][, flat] <- NA
      else if (is.matrix(x) && nrow(x) == p) res[[nm]][flat, ] <- NA
      else if (length(x) == p) res[[nm]][flat] <- NA
    }
    warning(sprintf("%s(): %d of %d features have a group with no spread (variance 0 or not finite); their statistics are NA",
                    fn, sum(flat), p), call. = FALSE)
  }
  if (!known) {
    # the data frame data.frame() makes of these columns, without its checks
    res$welch <- structure(list(F = res$welch_F, df1 = rep(K - 1, p), df2 = res$welch_df2,
                                p.value = f_upper_tail(res$welch_F, K - 1, res$welch_df2)),
                           class = "data.frame", row.names = .set_row_names(p))
  }
  res$welch_F <- res$welch_df2 <- NULL
  res$method <- opts$method
  res$level <- opts$level
  res$tau2_fixed <- opts$tau2
  res$known <- known
  res$scaled <- s
  per_group <- c("sigma2", "se_sigma2", "within_sigma2", "weights", "var_locations")
  if (!many) {
    for (nm in names(res)) {
      x <- res[[nm]]
      if (nm %in% per_group && !is.null(x)) res[[nm]] <- stats::setNames(drop(x), lev)
      else if (is.matrix(x) && nrow(x) == 1L && ncol(x) == 2L) res[[nm]] <- drop(x)
    }
    return(structure(res, class = "vekra_randomfit"))
  }
  # names set in place: no other reference to an element, so none is copied
  # (the per-group results come named)
  for (nm in names(res)) {
    if (is.null(res[[nm]])) next
    if (nm %in% per_group) {
      if (!identical(dimnames(res[[nm]]), list(lev, fnames))) dimnames(res[[nm]]) <- list(lev, fnames)
    }
    else if (is.matrix(res[[nm]]) && nrow(res[[nm]]) == p && ncol(res[[nm]]) == 2L) {
      dimnames(res[[nm]]) <- list(fnames, c("lower", "upper"))
    } else if (is.numeric(res[[nm]]) && length(res[[nm]]) == p && is.null(dim(res[[nm]]))) names(res[[nm]]) <- fnames
  }
  res$means <- means
  dimnames(res$means) <- list(lev, fnames)
  res$scaled <- NULL
  structure(res, class = "vekra_randomfits")
}
