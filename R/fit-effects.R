# One-way group effects when every group has its own mean and variance.

#' Fit one-way effects with a variance per group
#'
#' The model is \eqn{y_{ki} = \mu_k + \epsilon_{ki}}{y[k, i] = mu_k + e[k, i]}
#' with \eqn{\epsilon_{ki} \sim N(0, \sigma_k^2)}{e[k, i] ~ N(0, sigma_k^2)},
#' for groups k = 1..K of \eqn{n_k}{n_k} observations: the cell-means model
#' of `nlme::gls(y ~ g, weights = varIdent(form = ~ 1 | g))` and of Welch's
#' test (`oneway.test(y ~ g, var.equal = FALSE)`).
#'
#' **Estimates.** The group means \eqn{m_k}{m_k} and the group variances
#' \eqn{s_k^2 = RSS_k / (n_k - 1)}{s_k^2 = RSS_k / (n_k - 1)} (`variance =
#' "reml"`, the REML estimates of this model and the variances of Welch's
#' test) or \eqn{RSS_k / n_k}{RSS_k / n_k} (`variance = "ml"`, as `gls(...,
#' method = "ML")`). With the variances of the means
#' \eqn{v_k = s_k^2 / n_k}{v_k = s_k^2 / n_k}, the precisions
#' \eqn{w_k = 1/v_k}{w_k = 1 / v_k}, \eqn{W = \sum_k w_k}{W = sum of w_k}
#' and \eqn{h_k = w_k / W}{h_k = w_k / W}, the effects are the deviations
#' from the precision-weighted grand mean,
#' \deqn{\alpha_k = m_k - \bar m, \qquad \bar m = \sum_k h_k m_k,}{alpha_k = m_k - mbar, mbar = sum_k h_k m_k,}
#' so that \eqn{\sum_k w_k \alpha_k = 0}{sum_k w_k alpha_k = 0}. They come
#' from [precision_group_effects()] on the group means.
#'
#' **Standard errors and degrees of freedom.** With the weights taken as
#' known, \eqn{\mathrm{Var}(\bar m) = 1/W}{Var(mbar) = 1 / W} and
#' \eqn{\mathrm{Var}(\alpha_k) = v_k - 1/W}{Var(alpha_k) = v_k - 1 / W}. The
#' weights are estimated from the same data, which makes the weighted mean
#' more variable than \eqn{1/W}{1 / W}; Meier's (1953) second-order term for
#' estimated weights,
#' \deqn{M = \frac{4}{W}\sum_j \frac{h_j (1 - h_j)}{n_j - 1},}{M = (4 / W) sum_j h_j (1 - h_j) / (n_j - 1),}
#' is added to the variance of the weighted mean, and so to every element of
#' the covariance matrix of the effects:
#' \eqn{\mathrm{Var}(\bar m) = 1/W + M}{Var(mbar) = 1 / W + M},
#' \eqn{\mathrm{Var}(\alpha_k) = v_k - 1/W + M}{Var(alpha_k) = v_k - 1 / W + M} and
#' \eqn{\mathrm{Cov}(\alpha_j, \alpha_k) = -1/W + M}{Cov(alpha_j, alpha_k) = -1 / W + M}.
#' Writing an estimate as \eqn{\sum_j c_j m_j}{sum_j c_j m_j}
#' (\eqn{c_j = \delta_{jk} - h_j}{c_j = [j = k] - h_j} for an effect,
#' \eqn{c_j = h_j}{c_j = h_j} for the grand mean), its degrees of freedom are
#' Satterthwaite's,
#' \deqn{\nu = \frac{(\sum_j c_j^2 v_j)^2}{\sum_j (c_j^2 v_j)^2 / (n_j - 1)},}{nu = (sum_j c_j^2 v_j)^2 / sum_j (c_j^2 v_j)^2 / (n_j - 1),}
#' and intervals and tests use the t distribution with \eqn{\nu}{nu}
#' degrees of freedom. Without the term M, intervals for the group with the
#' largest weight cover too rarely when groups are small (0.85--0.90 for a
#' nominal 0.95 at five observations per group); with it, coverage is within
#' 0.93--0.97 for every group in designs of 3 to 5 observations per group,
#' balanced or not, with equal or unequal variances (checked by simulation in
#' the package's tests; `bench/coverage-oneway.R` in the sources runs more
#' designs). The interval for the grand mean itself is less reliable in small
#' groups: with 3 to 5 observations per group its coverage was 0.81--0.91,
#' since the precision weights estimated from two to four degrees of freedom
#' make the weighted mean far more variable than any second-order correction
#' captures; it reaches 0.94 at 10 observations per group.
#'
#' **Test of equal means.** [anova()][anova.vekra_groupfit] gives Welch's
#' heteroscedastic F test from the means and the variances
#' \eqn{RSS_k/(n_k - 1)}{RSS_k / (n_k - 1)} (whatever `variance` is), the
#' numbers of `oneway.test(var.equal = FALSE)`.
#'
#' **Robust fits.** `robust = "huber"` (or `TRUE`) replaces each group's
#' mean and standard deviation by Huber's proposal-2 location and scale, the
#' estimates of `MASS::hubers()` with tuning constant `k`; the variance of a
#' location is \eqn{v_k = s_k^2 \kappa_k / n_k}{v_k = s_k^2 kappa_k / n_k}
#' with the variance factor \eqn{\kappa_k}{kappa_k} of
#' [m_variance_factor()]. `robust = "biweight"` uses the MM location of
#' `robustbase::lmrob(y ~ 1)` in each group (an S-scale with the 50%
#' breakdown biweight, then the 95%-efficient biweight location) and the
#' square of its standard error as \eqn{v_k}{v_k}. Both robust scales carry
#' \eqn{n_k - 1}{n_k - 1} degrees of freedom, as the REML variances do;
#' `variance = "ml"` scales their \eqn{v_k}{v_k} by
#' \eqn{(n_k - 1)/n_k}{(n_k - 1) / n_k}. The effects, standard errors,
#' degrees of freedom and Welch statistic are then formed from these
#' locations and \eqn{v_k}{v_k} as above; for robust fits they are
#' approximations (the degrees of freedom in particular), and the fit has no
#' likelihood.
#'
#' @param y Numeric vector of observations, or a formula `y ~ g` with one
#'   grouping variable on the right-hand side.
#' @param g Groups: a factor, a character vector or whole-number codes.
#'   Unused levels are dropped.
#' @param data,subset,na.action As for [lm()]: where the formula's
#'   variables are found, which rows to use, and what to do with missing
#'   values (by default `getOption("na.action")`, usually `na.omit`;
#'   `na.exclude` pads [fitted()] and [residuals()] with `NA`).
#' @param variance `"reml"` (group variances with divisor \eqn{n_k - 1}) or
#'   `"ml"` (divisor \eqn{n_k}).
#' @param robust `"none"`, `"huber"` or `"biweight"`; `TRUE` means
#'   `"huber"` and `FALSE` `"none"`.
#' @param k Huber's tuning constant.
#' @param tol,maxit Convergence tolerance and largest number of iterations of
#'   the robust fit in each group.
#' @param features For a matrix response: `"columns"` when each column is a
#'   feature (a response) and the rows are the observations, `"rows"` when
#'   each row is a feature and the columns are the observations (an
#'   expression matrix). See [vekra_groupfits-methods].
#' @param cl Optional cluster from `parallel::makeCluster()` over which the
#'   features of a matrix response are split; the result is the same, bit
#'   for bit.
#' @param ... The formula method passes these (`variance`, `robust`, `k`,
#'   `cl`, `tol`, `maxit`) to the fit.
#' @return An object of class `"vekra_groupfit"`: a list with `effects`,
#'   `se` and `df` (their standard errors and degrees of freedom), `means`
#'   (or robust locations), `sigma2` (group variances, or squared robust
#'   scales), `var_means` (the \eqn{v_k}), `sizes`, `grand_mean`,
#'   `grand_se`, `grand_df`, `meier` (the term M), `variance`, `robust`,
#'   `k`, `iterations` and `converged` (per group), `fitted`, `residuals`,
#'   `y`, `group` (the factor of the observations used), `N`, `na.action` and
#'   `call`. Methods: `print`, `summary`, `coef`, `vcov`, `confint`,
#'   `anova`, `fitted`, `residuals`, `predict`, `nobs`, `logLik` (so `AIC`
#'   and `BIC`), `plot`, and `tidy`/`glance` when the generics package is
#'   installed.
#' @references Meier, P. (1953). Variance of a weighted mean. *Biometrics*
#'   9, 59--73. Welch, B. L. (1951). On the comparison of several mean values:
#'   an alternative approach. *Biometrika* 38, 330--336.
#' @examples
#' fit <- fit_group_effects(count ~ spray, data = InsectSprays)
#' summary(fit)
#' confint(fit)
#' anova(fit)     # Welch's test, as oneway.test(count ~ spray, InsectSprays)
#' coef(fit_group_effects(count ~ spray, data = InsectSprays, robust = "huber"))
#' @export
fit_group_effects <- function(y, ...) UseMethod("fit_group_effects")

#' @rdname fit_group_effects
#' @export
fit_group_effects.formula <- function(y, data, subset, na.action, features = c("columns", "rows"), ...) {
  fn <- "fit_group_effects"
  features <- as_choice(features, c("columns", "rows"), fn, "features")
  y <- one_group_formula(y, if (missing(data)) NULL else data, fn)
  env <- environment(y)
  if (features == "rows") {
    # features in rows: the response's columns are the observations, which
    # a model frame cannot hold; subset and na.action do not apply
    if (!missing(subset) || !missing(na.action)) {
      stop_arg(fn, "features", "is \"rows\"", "'subset' and 'na.action' apply to features in columns only")
    }
    where <- if (missing(data)) env else data
    Y <- eval(y[[2L]], where, env)
    g <- eval(y[[3L]], where, env)
    fit <- oneway_fit(Y, g, fn, deparse1(y[[3L]]), features = features, ...)
  } else {
    mf <- match.call(expand.dots = FALSE)
    mf <- mf[c(1L, match(c("y", "data", "subset"), names(mf), 0L))]
    names(mf)[names(mf) == "y"] <- "formula"
    mf$formula <- y   # with '.' expanded
    mf$drop.unused.levels <- TRUE
    mf$na.action <- quote(stats::na.pass)
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, parent.frame())
    if (!is.matrix(model.response(mf))) {
      # missing values of a single response: the user's na.action, as lm()
      act <- if (missing(na.action)) getOption("na.action", "na.omit") else na.action
      mf <- match.fun(act)(mf)
    }
    fit <- oneway_fit(model.response(mf), mf[[2L]], fn, names(mf)[2L], ...)
    fit$na.action <- attr(mf, "na.action")
  }
  fit$call <- generic_call(match.call())
  fit
}

#' @rdname fit_group_effects
#' @export
fit_group_effects.default <- function(y, g, variance = c("reml", "ml"),
                                      robust = c("none", "huber", "biweight"), k = 1.5,
                                      features = c("columns", "rows"), cl = NULL, na.action,
                                      tol = 1e-10, maxit = 200L, ...) {
  fn <- "fit_group_effects"
  extra <- list(...)
  if (length(extra)) {
    stop_arg(fn, names(extra)[1L] %||% "...", "is not an argument of this function",
             "see ?fit_group_effects for its arguments")
  }
  opts <- list(variance = variance, robust = robust, k = k, tol = tol, maxit = maxit, cl = cl)
  fn <- "fit_group_effects"
  if (missing(g)) stop_arg(fn, "g", "is missing", "a factor, character vector or group codes are expected")
  if (!is.factor(g) && !is.character(g) && !(is.numeric(g) && !is.object(g))) {
    stop_arg(fn, "g", paste("is", kind_of(g)), "a factor, character vector or group codes are expected")
  }
  if (is.matrix(y)) {
    fit <- do.call(oneway_fit, c(list(y, g, fn, "g", features = features), opts))
  } else {
    y <- as_real(y, fn, "y")
    if (length(g) != length(y)) {
      stop_arg(fn, "g", sprintf("has %d elements", length(g)),
               sprintf("one group per observation (%d) is expected", length(y)))
    }
    na.action <- if (missing(na.action)) getOption("na.action", "na.omit") else na.action
    mf <- stats::model.frame(~ y + g, data = list(y = y, g = g), na.action = na.action,
                             drop.unused.levels = TRUE)
    fit <- do.call(oneway_fit, c(list(mf$y, mf$g, fn, "g"), opts))
    fit$na.action <- attr(mf, "na.action")
  }
  fit$call <- generic_call(match.call())
  fit
}

# The call as the user wrote it: the generic's name, the first argument unnamed.
generic_call <- function(cl) {
  cl[[1L]] <- as.name("fit_group_effects")
  names(cl)[2L] <- ""
  cl
}

# The fit on complete data: y numeric (a vector, or a matrix of responses),
# g the groups (dropped levels gone).
oneway_fit <- function(y, g, fn, gname, variance = c("reml", "ml"),
                       robust = c("none", "huber", "biweight"), k = 1.5, tol = 1e-10,
                       maxit = 200L, features = c("columns", "rows"), cl = NULL) {
  features <- as_choice(features, c("columns", "rows"), fn, "features")
  many <- is.matrix(y)
  # features in rows: Y is read in place, one row per feature; the row
  # kernels give each feature the bits of a column
  rows <- many && features == "rows"
  if (rows) {
    Y <- as_real_matrix(y, fn, "y")
    # a sum is finite only when every element is; the transpose is made only
    # to name the first value that is not
    if (!is.finite(sum(Y))) check_complete_matrix(t(Y), fn, features)
  } else if (many) {
    Y <- as_real_matrix(y, fn, "y")
    check_complete_matrix(Y, fn, features)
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
  if (many && (if (rows) nrow(Y) else ncol(Y)) == 0L) {
    stop_arg(fn, "y", sprintf("is a %d x %d matrix without features", nrow(Y), ncol(Y)),
             sprintf("at least one feature (a %s) is expected", if (rows) "row" else "column"))
  }
  if (length(g) != N) {
    hint <- if (many && !rows && length(g) == ncol(Y)) {
      sprintf("; it matches ncol(y) (%d): give features = \"rows\" when the rows are the features and the columns the observations",
              ncol(Y))
    } else ""
    stop_arg(fn, gname, sprintf("has %d elements", length(g)),
             sprintf("one group per observation (%d) is expected%s", N, hint))
  }
  if (anyNA(g)) {
    stop_arg(fn, gname, sprintf("has %d missing values", sum(is.na(g))),
             "complete groups are expected")
  }
  numeric_g <- is.numeric(g) && !is.object(g)
  g <- as_groups(g, fn, gname)
  lev <- levels(g)
  K <- length(lev)
  if (K < 2L) {
    stop_arg(fn, gname, if (K == 0L) "has no observations" else sprintf("has a single group, %s", dQuote(lev, FALSE)),
             "at least two groups are needed to compare their means (as in oneway.test())")
  }
  codes <- as.integer(g)
  sizes <- tabulate(codes, K)
  small <- which(sizes < 2L)
  if (length(small)) {
    hint <- if (numeric_g && K > N / 2) {
      sprintf(" ('%s' has %d distinct values among %d observations: is it a covariate rather than groups?)", gname, K, N)
    } else ""
    stop_arg(fn, gname, sprintf("has %d observation%s in group %s", sizes[small[1L]],
                                if (sizes[small[1L]] == 1L) "" else "s", dQuote(lev[small[1L]], FALSE)),
             paste0("every group needs at least two", hint))
  }
  variance <- as_choice(variance, c("reml", "ml"), fn, "variance")
  if (isTRUE(robust)) robust <- "huber"
  if (isFALSE(robust)) robust <- "none"
  robust <- as_choice(robust, c("none", "huber", "biweight"), fn, "robust")
  ctl <- check_control(tol, maxit, fn)
  if (robust == "huber") k <- positive_scalar(k, fn, "k")

  p <- if (rows) nrow(Y) else ncol(Y)
  core <- if (is.null(cl)) {
    oneway_core(Y, codes, K, sizes, variance, robust, k, ctl, rows)
  } else {
    # each worker is sent its own features and these, nothing else
    split_columns(cl, Y, rows, "oneway_core",
                  list(codes = codes, K = K, sizes = sizes, variance = variance, robust = robust,
                       k = k, ctl = ctl, rows = rows), fn)
  }
  failed <- core$status != "ok" & core$status != "not converged"
  if (!many && any(failed)) {
    e <- which(failed)[1L]
    stop(sprintf("%s(): the %s fit of group %s has no estimate: %s", fn, robust,
                 dQuote(lev[e], FALSE), core$status[e]), call. = FALSE)
  }
  core$converged[failed] <- TRUE   # no iteration to report; the statistics are NA
  if (robust != "none" && !all(core$converged)) {
    where <- which(!core$converged, arr.ind = TRUE)
    warn_groups(fn, "the robust fit did not converge",
                if (many) sprintf("%s of feature %s", lev[where[, 1L]], where[, 2L]) else lev[where[, 1L]])
  }
  if (!many) {
    check_group_variances(core$sigma2, core$var_means, lev, fn)
    fit <- lapply(core, function(x) if (is.matrix(x)) stats::setNames(drop(x), lev) else x)
    fitted <- unname(fit$means[codes])
    return(structure(c(fit, list(sizes = stats::setNames(sizes, lev), variance = variance, robust = robust,
                                 k = if (robust == "huber") k else NA_real_,
                                 fitted = fitted, residuals = Y[, 1L] - fitted, y = Y[, 1L],
                                 group = g, group_name = gname, N = nrow(Y))),
                     class = "vekra_groupfit"))
  }
  feature_names <- (if (rows) rownames(Y) else colnames(Y)) %||% as.character(seq_len(p))
  fit <- lapply(core, function(x) {
    if (is.matrix(x)) dimnames(x) <- list(lev, feature_names) else names(x) <- feature_names
    x
  })
  flat <- !is.finite(fit$var_means) | fit$var_means == 0
  if (any(flat)) {
    bad <- colSums(flat) > 0
    for (nm in c("effects", "se", "df")) fit[[nm]][, bad] <- NA
    for (nm in c("grand_mean", "grand_se", "grand_df", "meier", "F", "df2", "p.value")) fit[[nm]][bad] <- NA
    warning(sprintf("%s(): %d of %d features have a group with no spread (variance 0 or not finite); their statistics are NA",
                    fn, sum(bad), length(bad)), call. = FALSE)
  }
  structure(c(fit, list(sizes = stats::setNames(sizes, lev), variance = variance, robust = robust,
                        k = if (robust == "huber") k else NA_real_, group = g,
                        group_name = gname, features = features, N = N)),
            class = "vekra_groupfits")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Every column's statistics: K x p matrices of group values and effects,
# vectors of per-column values. Each column's numbers depend on that column
# alone, so a one-column call gives the bits of its column in a wider one.
# With `rows`, Y holds one feature per row.
oneway_core <- function(Y, codes, K, sizes, variance, robust, k, ctl, rows = FALSE) {
  p <- if (rows) nrow(Y) else ncol(Y)
  means <- block_group_means(Y, codes, K, sizes, rows)
  rss <- block_sumsq(Y, codes, means, rows)
  welch_sigma2 <- rss / (sizes - 1)
  iterations <- matrix(0L, K, p)
  converged <- matrix(TRUE, K, p)
  status <- matrix("ok", K, p)
  if (robust == "none") {
    sigma2 <- if (variance == "reml") welch_sigma2 else rss / sizes
    var_means <- sigma2 / sizes
    welch_v <- welch_sigma2 / sizes
  } else {
    rob <- robust_locations(if (rows) t(Y) else Y, codes, K, robust, k, ctl)
    means <- rob$location
    sigma2 <- rob$scale^2
    var_means <- rob$var_location
    if (variance == "ml") var_means <- var_means * (sizes - 1) / sizes
    welch_v <- rob$var_location
    iterations <- rob$iterations
    converged <- rob$converged
    status <- rob$status
  }
  c(precision_inference(means, var_means, sizes), welch_columns(means, welch_v, sizes),
    list(means = means, sigma2 = sigma2, var_means = var_means, welch_sigma2 = welch_sigma2,
         rss = rss, iterations = iterations, converged = converged, status = status))
}

# Robust location, scale and variance of the location of every group in
# every column, as K x p matrices. Every group of every column is one cell of
# the robust fit, and a cell's numbers depend on its observations alone (see
# huber_cells() and mm_cells()), so a column gives the same bits in a fit of
# any width. The columns are fitted in blocks of about `block` observations,
# which bounds the memory of the fit whatever the number of columns.
robust_locations <- function(Y, codes, K, robust, k, ctl, block = 2^18) {
  p <- ncol(Y)
  out <- list(location = matrix(NA_real_, K, p), scale = matrix(NA_real_, K, p),
              var_location = matrix(NA_real_, K, p), iterations = matrix(0L, K, p),
              converged = matrix(FALSE, K, p), status = matrix("ok", K, p))
  per <- max(1L, block %/% max(1L, nrow(Y)))
  for (cols in split(seq_len(p), (seq_len(p) - 1L) %/% per)) {
    cells <- matrix_cells(Y[, cols, drop = FALSE], codes, K)
    f <- if (robust == "huber") huber_cells(cells$x, cells$cell, cells$ncell, k, ctl)
         else mm_cells(cells$x, cells$cell, cells$ncell, ctl)
    if (robust != "huber") f$variance <- f$se^2
    out$location[, cols] <- f$location
    out$scale[, cols] <- f$scale
    out$var_location[, cols] <- f$variance
    out$iterations[, cols] <- f$iterations
    out$converged[, cols] <- f$converged
    out$status[, cols] <- f$status
  }
  out
}

# The K x p group means of every feature with the group sizes given: Y holds
# the features in columns (as block_means()) or, with `rows`, in rows.
block_group_means <- function(Y, codes, K, sizes, rows = FALSE) {
  caller <- c("fit_group_effects", "g")
  if (rows) return(.Call(C_bmean_rows_call, Y, codes, K, sizes, caller, threads_in_use()))
  .Call(C_bmean_call, Y, codes, K, sizes, FALSE, caller, threads_in_use())[[1L]]
}

# Per-feature group sums of squares about the group means M (K x p), each
# difference rounded before it is squared: the bits of group_sumsq() on the
# residuals, without a residual block.
block_sumsq <- function(Y, codes, M, rows = FALSE) {
  caller <- c("fit_group_effects", "g")
  .Call(if (rows) C_block_rss_rows_call else C_block_rss_call, Y, codes, M, caller, threads_in_use())
}

# Per-column precision-weighted effects w_k alpha_k, variances per column:
# column j is precision_group_effects(M[, j], 1:K, V[, j]).
block_precision_effects <- function(M, V) {
  .Call(C_block_precision_effects_call, M, V, threads_in_use())
}

check_complete_matrix <- function(Y, fn, features) {
  bad <- which(!is.finite(Y), arr.ind = TRUE)
  if (length(bad)) {
    i <- bad[1L, 1L]
    j <- bad[1L, 2L]
    shown <- function(names, at) if (is.null(names)) at else sprintf("%d (%s)", at, names[at])
    stop_arg(fn, "y", sprintf("has %s at feature %s, sample %s", format(Y[i, j]),
                              shown(colnames(Y), j), shown(rownames(Y), i)),
             "finite values are expected in a matrix response (refused rather than omitted per feature)")
  }
}

# Zero or overflowing spread makes the weights meaningless: refuse it,
# naming the groups by level.
check_group_variances <- function(sigma2, var_means, lev, fn) {
  zero <- which(var_means == 0)
  if (length(zero)) {
    stop(sprintf("%s(): group %s has no spread; its variance is 0 and its weight infinite",
                 fn, dQuote(lev[zero[1L]], FALSE)), call. = FALSE)
  }
  huge <- which(!is.finite(var_means) | !is.finite(sigma2))
  if (length(huge)) {
    stop(sprintf("%s(): the variance of group %s overflows (is %s); rescale 'y'",
                 fn, dQuote(lev[huge[1L]], FALSE), format(sigma2[huge[1L]])), call. = FALSE)
  }
}

# Effects, standard errors and Satterthwaite degrees of freedom from K x p
# matrices of group locations m and of variances of the locations v, and the
# group sizes n; one column per response.
precision_inference <- function(m, v, n) {
  K <- nrow(m)
  effects <- block_precision_effects(m, v) * v        # (w_k alpha_k) v_k
  W <- colSums(1 / v)
  h <- sweep(1 / v, 2L, W, "/")
  meier <- if (K > 1L) 4 / W * colSums(h * (1 - h) / (n - 1)) else rep(0, ncol(m))
  se <- sqrt(pmax(sweep(v, 2L, 1 / W), 0) + rep(meier, each = K))
  # Satterthwaite: c_j = [j = k] - h_j, so c_j^2 v_j is (1 - h_k)^2 v_k for
  # j = k and h_j^2 v_j = h_j / W otherwise.
  own <- (1 - h)^2 * v
  other <- sweep(h, 2L, W, "/")
  other_sq <- other^2 / (n - 1)
  num <- own + (rep(colSums(other), each = K) - other)
  den <- own^2 / (n - 1) + (rep(colSums(other_sq), each = K) - other_sq)
  df <- if (K > 1L) num^2 / den else matrix(NA_real_, K, ncol(m))
  list(effects = effects, se = se, df = df,
       grand_mean = m[1L, ] - effects[1L, ], grand_se = sqrt(1 / W + meier),
       grand_df = 1 / colSums(h^2 / (n - 1)), meier = meier)
}

# Welch's heteroscedastic F test of every column, from locations m with
# variances v.
welch_columns <- function(m, v, n) {
  K <- nrow(m)
  w <- 1 / v
  W <- colSums(w)
  centre <- colSums(w * m) / W
  lambda <- colSums((1 - sweep(w, 2L, W, "/"))^2 / (n - 1))
  F <- colSums(w * sweep(m, 2L, centre)^2) / (K - 1) / (1 + 2 * (K - 2) * lambda / (K^2 - 1))
  df2 <- (K^2 - 1) / (3 * lambda)
  list(F = F, df1 = rep(K - 1, ncol(m)), df2 = df2, p.value = stats::pf(F, K - 1, df2, lower.tail = FALSE))
}

# A warning that names at most the first few groups by level.
warn_groups <- function(fn, what, groups, shown = 5L) {
  more <- length(groups) - shown
  list_ <- paste(dQuote(utils::head(groups, shown), FALSE), collapse = ", ")
  warning(sprintf("%s(): %s in group%s %s%s", fn, what, if (length(groups) > 1L) "s" else "",
                  list_, if (more > 0L) sprintf(" and %d more", more) else ""), call. = FALSE)
}

#' Methods for one-way fits
#'
#' `coef()` gives the effects; `vcov()` their covariance matrix (see
#' [fit_group_effects()]); `confint()` t intervals with each effect's
#' Satterthwaite degrees of freedom (`parm` may also name `"(grand mean)"`);
#' `summary()` a table of estimates, standard errors, degrees of freedom,
#' t statistics and p-values; `anova()` Welch's heteroscedastic F test of
#' equal group means; `fitted()` and `residuals()` the group locations and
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
#' @param type For `residuals()`: `"response"` or `"pearson"`. For
#'   `anova()`: only Welch's test is offered.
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
vcov.vekra_groupfit <- function(object, ...) {
  v <- object$var_means
  V <- diag(v, length(v)) - 1 / sum(1 / v) + object$meier
  dimnames(V) <- list(names(v), names(v))
  V
}

#' @rdname vekra_groupfit-methods
#' @export
confint.vekra_groupfit <- function(object, parm, level = 0.95, ...) {
  est <- c(object$effects, `(grand mean)` = object$grand_mean)
  se <- c(object$se, object$grand_se)
  df <- c(object$df, object$grand_df)
  if (missing(parm)) parm <- names(object$effects)
  keep <- if (is.numeric(parm)) parm else match(parm, names(est))
  if (anyNA(keep)) stop_arg("confint", "parm", "names an unknown effect", "names of the effects are expected")
  a <- (1 - level) / 2
  q <- stats::qt(1 - a, df[keep])
  ci <- cbind(est[keep] - q * se[keep], est[keep] + q * se[keep])
  dimnames(ci) <- list(names(est)[keep], sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
  ci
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
  cat("precision-weighted grand mean:", format(x$grand_mean, digits = digits), "\n")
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
  e <- c(object$effects, `(grand mean)` = object$grand_mean)
  se <- c(object$se, object$grand_se)
  df <- c(object$df, object$grand_df)
  t <- e / se
  table <- cbind(Estimate = e, `Std. Error` = se, df = df, `t value` = t,
                 `Pr(>|t|)` = 2 * stats::pt(-abs(t), df))
  groups <- cbind(n = object$sizes, location = object$means, sd = sqrt(object$sigma2))
  structure(list(fit = object, coefficients = table, groups = groups, welch = anova(object)),
            class = "summary.vekra_groupfit")
}

#' @rdname vekra_groupfit-methods
#' @export
print.summary.vekra_groupfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  cat("Call:\n")
  print(f$call)
  cat(sprintf("\nOne-way effects with a variance per group (%s)\n\nGroups:\n", fit_label(f)))
  print(x$groups, digits = digits)
  cat("\nEffects (deviations from the precision-weighted grand mean):\n")
  stats::printCoefmat(x$coefficients, digits = digits, cs.ind = 1:2, tst.ind = 4L, dig.tst = digits)
  w <- x$welch
  cat(sprintf("\nWelch test of equal means: F = %s on %s and %s df, p-value %s\n",
              format(w$F, digits = digits), format(w$df1, digits = digits),
              format(w$df2, digits = digits), format.pval(w$p.value, digits = digits)))
  if (f$robust != "none") print_group_convergence(f)
  invisible(x)
}

#' @rdname vekra_groupfit-methods
#' @export
anova.vekra_groupfit <- function(object, ...) {
  if (length(list(...))) {
    stop_arg("anova", "...", "holds further fits", "Welch's test of one fit is offered; compare fits by their own tests")
  }
  structure(data.frame(F = object$F, df1 = object$df1, df2 = object$df2, p.value = object$p.value),
            heading = "Welch's heteroscedastic F test of equal group means",
            class = c("anova", "data.frame"))
}

#' @rdname vekra_groupfit-methods
#' @export
fitted.vekra_groupfit <- function(object, ...) {
  stats::naresid(object$na.action, object$fitted)
}

#' @rdname vekra_groupfit-methods
#' @export
residuals.vekra_groupfit <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  r <- object$residuals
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
                 xlab = sprintf("effect with %g%% t interval", 100 * level), ylab = "", ...)
  graphics::axis(2, seq_len(K), names(est), las = 1)
  graphics::segments(ci[, 1L], seq_len(K), ci[, 2L], seq_len(K))
  graphics::abline(v = 0, col = "grey")
  invisible(x)
}

# broom-style summaries; registered for the generics package when installed.
tidy.vekra_groupfit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  s <- summary(x)$coefficients
  out <- data.frame(term = rownames(s), estimate = s[, 1L], std.error = s[, 2L], df = s[, 3L],
                    statistic = s[, 4L], p.value = s[, 5L], row.names = NULL)
  if (conf.int) {
    ci <- stats::confint(x, parm = rownames(s), level = conf.level)
    out$conf.low <- ci[, 1L]
    out$conf.high <- ci[, 2L]
  }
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
