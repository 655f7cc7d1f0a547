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
#' method = "ML")`), and the variances of the means
#' \eqn{v_k = s_k^2 / n_k}{v_k = s_k^2 / n_k}.
#'
#' **Effects about the mean of the group means** (`center = "equal"`, the
#' default). The effects are
#' \deqn{\alpha_k = m_k - \bar m, \qquad \bar m = \frac{1}{K}\sum_j m_j,}{alpha_k = m_k - mbar, mbar = (1/K) sum_j m_j,}
#' linear in the means with coefficients
#' \eqn{c_{kj} = [j = k] - 1/K}{c_kj = [j = k] - 1/K} that do not depend on
#' the data, so their variance \eqn{\sum_j c_{kj}^2 v_j}{sum_j c_kj^2 v_j}
#' and covariances \eqn{\sum_j c_{kj} c_{lj} v_j}{sum_j c_kj c_lj v_j} are
#' exact. Intervals and tests use the t distribution with Satterthwaite's
#' degrees of freedom,
#' \deqn{\nu = \frac{(\sum_j c_j^2 \tilde v_j)^2}{\sum_j (c_j^2 \tilde v_j)^2 / (n_j - 1)},}{nu = (sum_j c_j^2 vt_j)^2 / sum_j (c_j^2 vt_j)^2 / (n_j - 1),}
#' and the same for the centre \eqn{\bar m}{mbar} (\eqn{c_j = 1/K}{c_j = 1/K}).
#' The terms are weighed by the group variances moderated toward their
#' geometric mean, \eqn{\log \tilde s_j^2 = (1 - \lambda_j)\log s_j^2 +
#' \lambda_j \overline{\log s^2}}{log st_j^2 = (1 - l_j) log s_j^2 + l_j mean(log s^2)}
#' with \eqn{\lambda_j = 2/(n_j + 1)}{l_j = 2 / (n_j + 1)} and
#' \eqn{\tilde v_j = \tilde s_j^2 / n_j}{vt_j = st_j^2 / n_j}: a variance on
#' two degrees of freedom is so noisy that the df it implies grow exactly
#' when it comes out small and the interval is already too short (with the
#' raw variances, coverage fell to 0.91 at three per group and K = 10); the
#' standard errors keep each group's own variance.
#' This is the centre of `contr.sum` coding and of `emmeans`' effect contrasts.
#'
#' **Effects about the precision-weighted mean** (`center = "precision"`,
#' the consensus value and degrees of equivalence of inter-laboratory
#' work): with \eqn{w_k = 1/v_k}{w_k = 1/v_k}, \eqn{W = \sum_k w_k}{W = sum w_k}
#' and \eqn{h_k = w_k/W}{h_k = w_k / W}, \eqn{\alpha_k = m_k - \hat\theta}{alpha_k = m_k - theta}
#' with \eqn{\hat\theta = \sum_k h_k m_k}{theta = sum_k h_k m_k}. The
#' weights are estimated from the same data, and when the means differ they
#' move \eqn{\hat\theta}{theta} by a first-order amount,
#' \eqn{(m_j - \hat\theta)\,\delta w_j / W}{(m_j - theta) dw_j / W}. The
#' variance of the centre is the delta-method one,
#' \deqn{\mathrm{Var}(\hat\theta) = \frac{1 + 2S}{W} + \sum_j h_j^2 \frac{2}{n_j - 1}(m_j - \hat\theta)^2, \qquad S = \sum_j \frac{h_j(1 - h_j)}{n_j - 1},}{Var(theta) = (1 + 2S) / W + sum_j h_j^2 (2 / (n_j - 1)) (m_j - theta)^2, S = sum_j h_j (1 - h_j) / (n_j - 1),}
#' and the extra variance beyond \eqn{1/W}{1/W} (`weights_var`) is added
#' to every element of the effects' covariance
#' \eqn{(I - 1h')\,\mathrm{diag}(v)\,(I - h1')}{(I - 1 h') diag(v) (I - h 1')}.
#' With every group of 30 or more, intervals use t with Satterthwaite's df
#' of the linear part. With smaller groups the t approximation fails (the
#' weights carry too few degrees of freedom), and intervals and p-values
#' come from `B` draws: for the centre, a parametric bootstrap-t (each
#' group's location drawn from \eqn{N(m_j, v_j)}{N(m_j, v_j)} and its
#' variance from \eqn{v_j \chi^2_{n_j-1}/(n_j - 1)}{v_j chi^2_(n_j - 1) / (n_j - 1)},
#' the fit made again and the centre studentized by its own delta-method
#' standard error); for the effects, generalized pivotal quantities
#' (\eqn{\mu_j = m_j - Z_j \sqrt{v_j (n_j - 1)/U_j}}{mu_j = m_j - Z_j sqrt(v_j (n_j - 1) / U_j)}
#' with the variance \eqn{v_j (n_j - 1)/U_j}{v_j (n_j - 1) / U_j}, Z normal
#' and U chi-square, and their weighted mean), which covered better than
#' a bootstrap-t of the effects in the designs below (effects' intervals
#' under 0.93 in 16 of the 144 designs of 5 or more per group, against 36;
#' at 3 per group in 12 of 48, against 36). The draws come from `seed`,
#' so a fit gives the same intervals every time, and the user's random
#' stream is left as it was. `B = 0` asks for the t intervals at every
#' size. The many-response fit reports the same
#' estimates, standard errors and df, without the bootstrap.
#'
#' **Coverage** of the 95% intervals, measured by `bench/coverage-oneway.R`
#' (2000 replicates a design, Monte Carlo SE 0.005; the lowest of many
#' groups and designs lies some 0.015 below the truth by chance alone) over
#' 192 designs: K = 3, 5, 10; n = 3, 5, 10, 30 per group; equal variances,
#' a variance ratio of 16 in balanced groups, and unbalanced groups of n
#' and 2n with the large variance in the small or in the large groups;
#' means equal or spread by 1, 2 and 4 standard deviations.
#' * Default centre: every group's effect 0.930--0.964 in every design with
#'   5 or more per group, 0.922--0.978 at 3 (one design of 48 under 0.93:
#'   K = 3, sd 1 to 4, means spread by 4, 0.922); the centre 0.933--0.963.
#' * Precision centre: the centre 0.936--0.985, but 0.922 in one design (K =
#'   3, n = 30, the large variances in the large groups, means spread by 4);
#'   the effects 0.921--0.986 at 30, 0.925--0.972 at 10, 0.889--0.976 at 5
#'   and 0.861--0.984 at 3 per group, under 0.93 in 1, 3, 6 and 11 of the 48
#'   designs of each size, worst with ten groups whose means are widely
#'   spread (0.89--0.91 at K = 10, n = 5, spread 2 to 4).
#' * [pairwise()] with Games-Howell's adjustment, the simultaneous coverage
#'   of all pairs (500 replicates, SE 0.010): 0.936--0.968 at 30, 0.922--0.968
#'   at 10, 0.906--0.974 at 5 and 0.814--0.962 at 3 per group.
#' The table of every design is in `bench/results.md` of the sources.
#'
#' All statistics are computed in a scaled form (variances relative to the
#' largest, weights to the largest, data summarized again at a power-of-two
#' scale when their squares would leave the double range), so the fit does
#' not depend on the data's units: `y * 1e-300` and `y * 1e150` give the
#' effects of `y` times the scale, and the same df and tests, to rounding.
#' Variances that overflow the double range are refused.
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
#' @param center `"equal"` (effects about the mean of the group means) or
#'   `"precision"` (about the precision-weighted mean); see Details.
#' @param B,seed Replicates and seed of the bootstrap-t intervals of a
#'   precision-centred fit with groups of fewer than 30; `B = 0` gives t
#'   intervals instead.
#' @param ... The formula method passes these (`variance`, `robust`, `k`,
#'   `cl`, `tol`, `maxit`, `center`, `B`, `seed`) to the fit.
#' @return An object of class `"vekra_groupfit"`: a list with `effects`,
#'   `se` and `df` (their standard errors and degrees of freedom), `means`
#'   (or robust locations), `sigma2` (group variances, or squared robust
#'   scales), `var_means` (the \eqn{v_k}), `sizes`, `grand_mean`,
#'   `grand_se`, `grand_df` (the centre, whichever it is, and its standard
#'   error and df), `center`, `weights_var` (precision centre: the variance
#'   added for estimated weights), `boot` (precision centre with small
#'   groups: `B`, `seed` and the B x (K + 1) studentized bootstrap
#'   estimates), `welch_var` (the variances of the locations used by
#'   Welch's test), `variance`, `robust`, `k`, `iterations` and `converged` (per group), `fitted`, `residuals`,
#'   `y`, `group` (the factor of the observations used), `N`, `na.action` and
#'   `call`. Methods: `print`, `summary`, `coef`, `vcov`, `confint`,
#'   `anova`, `fitted`, `residuals`, `predict`, `nobs`, `logLik` (so `AIC`
#'   and `BIC`), `plot`, and `tidy`/`glance` when the generics package is
#'   installed.
#' @references Meier, P. (1953). Variance of a weighted mean. *Biometrics*
#'   9, 59--73. Satterthwaite, F. E. (1946). An approximate distribution of
#'   estimates of variance components. *Biometrics Bulletin* 2, 110--114. Welch, B. L. (1951). On the comparison of several mean values:
#'   an alternative approach. *Biometrika* 38, 330--336.
#' @examples
#' fit <- fit_group_effects(count ~ spray, data = InsectSprays)
#' summary(fit)
#' confint(fit)
#' # the consensus value of inter-laboratory work and its degrees of equivalence
#' summary(fit_group_effects(count ~ spray, data = InsectSprays, center = "precision"))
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
  fit$formula <- y
  fit
}

#' @rdname fit_group_effects
#' @export
fit_group_effects.default <- function(y, g, variance = c("reml", "ml"),
                                      robust = c("none", "huber", "biweight"), k = 1.5,
                                      features = c("columns", "rows"), cl = NULL, na.action,
                                      tol = 1e-10, maxit = 200L, center = c("equal", "precision"),
                                      B = 1000L, seed = 1L, BPPARAM = NULL, block_size = NULL,
                                      worker_threads = 1L, ...) {
  fn <- "fit_group_effects"
  extra <- list(...)
  if (length(extra)) {
    stop_arg(fn, names(extra)[1L] %||% "...", "is not an argument of this function",
             "see ?fit_group_effects for its arguments")
  }
  opts <- list(variance = variance, robust = robust, k = k, tol = tol, maxit = maxit, cl = cl,
               center = center, B = B, seed = seed, BPPARAM = BPPARAM, block_size = block_size,
               worker_threads = worker_threads)
  if (missing(g)) stop_arg(fn, "g", "is missing", "a factor, character vector or group codes are expected")
  if (!is.factor(g) && !is.character(g) && !(is.numeric(g) && !is.object(g))) {
    stop_arg(fn, "g", paste("is", kind_of(g)), "a factor, character vector or group codes are expected")
  }
  if (is.matrix(y) || is_block_matrix(y)) {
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
                       maxit = 200L, features = c("columns", "rows"), cl = NULL,
                       center = c("equal", "precision"), B = 1000L, seed = 1L, BPPARAM = NULL,
                       block_size = NULL, worker_threads = 1L) {
  features <- as_choice(features, c("columns", "rows"), fn, "features")
  delayed <- is_block_matrix(y)
  many <- is.matrix(y) || delayed
  # features in rows: Y is read in place, one row per feature; the row
  # kernels give each feature the bits of a column
  rows <- many && features == "rows"
  # the response is read in place; its values are checked for finiteness in
  # the native pass of the group summaries (oneway_core())
  Y <- if (delayed) block_matrix(y, fn)
       else if (many) as_real_matrix(y, fn, "y") else matrix(as_real(unname(y), fn, "y"), ncol = 1L)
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
  center <- as_choice(center, c("equal", "precision"), fn, "center")
  B <- as_count(B, fn, "B")
  seed <- as_seed(seed, fn)

  p <- if (rows) nrow(Y) else ncol(Y)
  feature_names <- if (many) (if (rows) rownames(Y) else colnames(Y)) %||% as.character(seq_len(p))
  dims <- if (many) list(lev, feature_names)
  args <- list(codes = codes, K = K, sizes = sizes, variance = variance, robust = robust,
               k = k, ctl = ctl, rows = rows)
  if (!is.null(BPPARAM)) {
    if (!is.null(cl)) stop_arg(fn, "cl", "is given with 'BPPARAM'", "give one of them")
    check_bpparam(BPPARAM, fn)
  } else if (delayed && !is.null(cl)) {
    # the workers of the cluster read their blocks as BiocParallel's would
    check_cluster(cl, fn)
    if (!requireNamespace("BiocParallel", quietly = TRUE)) {
      stop_arg(fn, "cl", "is given for a DelayedMatrix", "the BiocParallel package is needed to hand its blocks to the workers")
    }
    BPPARAM <- methods::as(cl, "SnowParam")
    cl <- NULL
  }
  worker_threads <- as_count(worker_threads, fn, "worker_threads")
  if (worker_threads < 1L) stop_arg(fn, "worker_threads", "is 0", "at least one thread per worker is expected")
  block_size <- if (is.null(block_size)) {
    if (delayed) DelayedArray::getAutoBlockSize() else Inf
  } else positive_scalar(block_size, fn, "block_size")
  core <- if (delayed || !is.null(BPPARAM)) {
    blocks_core(Y, rows, args, dims, block_size, BPPARAM, worker_threads, fn, center)
  } else if (is.null(cl)) {
    if (many && robust == "none") many_core(Y, args, center, dims)
    else do.call(oneway_core, c(list(Y), args, list(dims = dims)))
  } else {
    # each worker is sent its own features and these, nothing else
    split_columns(cl, Y, rows, "oneway_core", args, fn)
  }
  if (!is.null(core$bad)) refuse_value(Y, core$bad, rows, many, fn)
  if (robust != "none") {
    failed <- core$status != "ok" & core$status != "not converged"
    if (!many && any(failed)) {
      e <- which(failed)[1L]
      stop(sprintf("%s(): the %s fit of group %s has no estimate: %s", fn, robust,
                   dQuote(lev[e], FALSE), core$status[e]), call. = FALSE)
    }
    core$converged[failed] <- TRUE   # no iteration to report; the statistics are NA
    if (!all(core$converged)) {
      where <- which(!core$converged, arr.ind = TRUE)
      warn_groups(fn, "the robust fit did not converge",
                  if (many) sprintf("%s of feature %s", lev[where[, 1L]], where[, 2L]) else lev[where[, 1L]])
    }
  }
  fixed <- list(sizes = stats::setNames(sizes, lev), variance = variance, robust = robust,
                k = if (robust == "huber") k else NA_real_, center = center)
  if (!many) {
    check_group_variances(core$sigma2, core$var_means, lev, fn)
    fit <- lapply(oneway_inference(core, sizes, center),
                  function(x) if (is.matrix(x)) stats::setNames(drop(x), lev) else x)
    fit$flat <- NULL
    check_group_variances(fit$sigma2, fit$var_means, lev, fn, zero = FALSE)   # in the data's units
    fit$boot <- if (center == "precision" && B > 0L && min(sizes) < boot_below) {
      c(list(B = B, seed = seed),
        precision_bootstrap(drop(core$means), drop(core$var_means), sizes - 1, B, seed))
    }
    fitted <- unname(fit$means[codes])
    return(structure(c(fit, fixed, list(fitted = fitted, residuals = Y[, 1L] - fitted, y = Y[, 1L],
                                        group = g, group_name = gname, N = nrow(Y))),
                     class = "vekra_groupfit"))
  }
  # the summaries of a fit, or (from many_core()) the fit itself
  fit <- if (is.null(core[["effects"]])) oneway_inference(core, sizes, center, dims) else core
  for (nm in names(fit)) {
    # named already unless they came from workers or a robust fit
    if (is.matrix(fit[[nm]])) {
      if (is.null(dimnames(fit[[nm]]))) dimnames(fit[[nm]]) <- dims
    } else if (is.null(names(fit[[nm]]))) {
      names(fit[[nm]]) <- feature_names
    }
  }
  if (any(fit$flat)) {
    warning(sprintf("%s(): %d of %d features have a group with no spread (variance 0 or not finite); their statistics are NA",
                    fn, sum(fit$flat), p), call. = FALSE)
  }
  structure(c(fit, fixed, list(group = g, group_name = gname, features = features, N = N)),
            class = "vekra_groupfits")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Precision-centred intervals of a single response come from the bootstrap
# when a group has fewer observations than this, from the t distribution
# with Satterthwaite's df otherwise.
boot_below <- 30L

# Every column's group summaries: K x p matrices of locations, variances
# and the variances of the locations, and a power-of-two `scale` per column.
# Each column's numbers depend on that column alone, so a one-column call
# gives the bits of its column in a wider one. With `rows`, Y holds one
# feature per row. A column whose sums of squares or means lie near the ends
# of the double range (where squares overflow or underflow) is summarized
# again divided by its scale, exactly, and its summaries are returned in
# those units; every other column has scale 1 and its own bits.
oneway_core <- function(Y, codes, K, sizes, variance, robust, k, ctl, rows = FALSE, dims = NULL) {
  out <- group_summaries(Y, codes, K, sizes, variance, robust, k, ctl, rows, dims)
  if (!is.null(out$bad)) return(out)
  p <- ncol(out$means)
  out$scale <- rep(1, p)
  edge <- 2^900
  extreme <- colSums(!(out$rss > 1 / edge & out$rss < edge) | abs(out$means) > edge) > 0
  if (any(extreme)) {
    at <- which(extreme)
    part <- if (rows) Y[at, , drop = FALSE] else Y[, at, drop = FALSE]
    big <- if (rows) apply(abs(part), 1L, max) else apply(abs(part), 2L, max)
    sc <- ifelse(big > 0, 2^floor(log2(big)), 1)
    part <- if (rows) part / sc else sweep(part, 2L, sc, "/")
    again <- group_summaries(part, codes, K, sizes, variance, robust, k, ctl, rows)
    for (nm in intersect(names(again), names(out))) out[[nm]][, at] <- again[[nm]]
    out$scale[at] <- sc
  }
  out
}

# The group summaries of every feature of Y; when a value is not finite,
# list(bad = c(feature, observation)) of the first one instead (the
# finiteness check is part of the native pass over Y).
group_summaries <- function(Y, codes, K, sizes, variance, robust, k, ctl, rows, dims = NULL) {
  p <- if (rows) nrow(Y) else ncol(Y)
  n <- if (rows) ncol(Y) else nrow(Y)
  out <- .Call(C_oneway_summaries_call, Y, codes, sizes, rows, variance == "ml", dims, threads_in_use())
  names(out) <- c("means", "rss", "welch_sigma2", "sigma2", "var_means", "welch_var", "first")
  if (out$first >= 0) return(list(bad = c(out$first %/% n + 1, out$first %% n + 1)))
  out$first <- NULL
  if (robust != "none") {
    rob <- robust_locations(if (rows) t(Y) else Y, codes, K, robust, k, ctl)
    out$means <- rob$location
    out$sigma2 <- rob$scale^2
    out$var_means <- rob$var_location
    if (variance == "ml") out$var_means <- out$var_means * (sizes - 1) / sizes
    out$welch_var <- rob$var_location
    out$iterations <- rob$iterations
    out$converged <- rob$converged
    out$status <- rob$status
  }
  out
}

# The error for the first value of the response that is not finite, at
# bad = c(feature, observation).
refuse_value <- function(Y, bad, rows, many, fn) {
  j <- bad[1L]
  i <- bad[2L]
  value <- format(as.vector(as.matrix(if (rows) Y[j, i, drop = FALSE] else Y[i, j, drop = FALSE])))
  if (!many) {
    stop_arg(fn, "y", sprintf("[%d] is %s", i, value),
             "finite observations are expected (missing values are handled by 'na.action')")
  }
  shown <- function(names, at) if (is.null(names)) at else sprintf("%d (%s)", at, names[at])
  features <- if (rows) rownames(Y) else colnames(Y)
  samples <- if (rows) colnames(Y) else rownames(Y)
  stop_arg(fn, "y", sprintf("has %s at feature %s, sample %s", value, shown(features, j), shown(samples, i)),
           "finite values are expected in a matrix response (refused rather than omitted per feature)")
}

# The inference of every column from its summaries (in the units of its
# scale), and the summaries back in the data's units.
oneway_inference <- function(core, sizes, center, dims = NULL) {
  sc <- core$scale
  unit <- all(sc == 1)
  st <- .Call(C_oneway_stats_call, core$means, core$var_means, core$welch_var, sizes,
              if (center == "equal") 0L else 1L, if (unit) NULL else sc, dims, threads_in_use())
  K <- nrow(core$means)
  p <- ncol(core$means)
  per_group <- function(x, power = 1) if (unit) x else x * rep(sc^power, each = K)
  out <- list(effects = st[[1L]], se = st[[2L]], df = st[[3L]], grand_mean = st[[4L]],
              grand_se = st[[5L]], grand_df = st[[6L]])
  if (center == "precision") out$weights_var <- st[[7L]]
  # the fixed iteration counts and flags of fits that do not iterate
  fixed <- function(value) matrix(value, K, p, dimnames = dims)
  c(out, list(F = st[[8L]], df1 = rep(K - 1, p), df2 = st[[9L]], p.value = st[[10L]]),
    list(means = per_group(core$means), sigma2 = per_group(core$sigma2, 2),
         var_means = per_group(core$var_means, 2),
         welch_sigma2 = per_group(core$welch_sigma2, 2),
         welch_var = per_group(core$welch_var, 2), rss = per_group(core$rss, 2),
         iterations = core$iterations %||% fixed(0L), converged = core$converged %||% fixed(TRUE),
         status = core$status %||% fixed("ok"), flat = st[[11L]]))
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
  if (rows) return(.Call(C_block_rss_rows_call, Y, codes, M, caller, threads_in_use()))
  .Call(C_block_rss_call, Y, codes, M, caller, threads_in_use())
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
check_group_variances <- function(sigma2, var_means, lev, fn, zero = TRUE) {
  zero <- if (zero) which(var_means == 0) else integer(0)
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

# A warning that names at most the first few groups by level.
warn_groups <- function(fn, what, groups, shown = 5L) {
  more <- length(groups) - shown
  list_ <- paste(dQuote(utils::head(groups, shown), FALSE), collapse = ", ")
  warning(sprintf("%s(): %s in group%s %s%s", fn, what, if (length(groups) > 1L) "s" else "",
                  list_, if (more > 0L) sprintf(" and %d more", more) else ""), call. = FALSE)
}

#' Methods for one-way fits
#'
#' Every method follows the fit's centre (`fit$center`, named in what
#' `print()` and `summary()` show): `coef()` gives the effects; `vcov()`
#' their covariance matrix (see [fit_group_effects()]); `confint()` t
#' intervals with each effect's Satterthwaite degrees of freedom, or the
#' bootstrap-t intervals of a precision-centred fit of small groups (`parm`
#' may also name `"(grand mean)"`, the centre);
#' `summary()` a table of estimates, standard errors, degrees of freedom,
#' t statistics and p-values; `anova()` Welch's heteroscedastic F test of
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

# Estimates, standard errors, df, t statistics, p-values and intervals at
# `level` of the effects and the centre. A precision-centred fit of small
# groups takes its intervals and p-values from its bootstrap-t distribution
# (equal-tailed); every other fit from t on Satterthwaite's df.
estimate_table <- function(object, level = 0.95) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop_arg("confint", "level", sprintf("is %s", format(level)), "a number between 0 and 1 is expected")
  }
  est <- c(object$effects, `(grand mean)` = object$grand_mean)
  se <- c(object$se, object$grand_se)
  df <- c(object$df, object$grand_df)
  t <- est / se
  a <- (1 - level) / 2
  q <- stats::qt(1 - a, df)
  lower <- est - q * se
  upper <- est + q * se
  p <- 2 * stats::pt(-abs(t), df)
  if (!is.null(object$boot)) {
    K <- length(object$effects)
    tail_p <- function(below, above, B) pmin(1, 2 * (pmin(below, above) + 1) / (B + 1))
    # effects: quantiles of their pivotal distribution
    G <- object$boot$effects
    B <- nrow(G)
    qs <- apply(G, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE, type = 6)
    lower[1:K] <- qs[1L, ]
    upper[1:K] <- qs[2L, ]
    p[1:K] <- tail_p(colSums(G <= 0), colSums(G >= 0), B)
    # the centre: its bootstrap-t distribution
    T <- object$boot$t
    qt_ <- stats::quantile(T, c(a, 1 - a), names = FALSE, type = 6)
    lower[K + 1L] <- est[K + 1L] - qt_[2L] * se[K + 1L]
    upper[K + 1L] <- est[K + 1L] - qt_[1L] * se[K + 1L]
    p[K + 1L] <- tail_p(sum(T <= t[K + 1L]), sum(T >= t[K + 1L]), length(T))
  }
  cbind(estimate = est, se = se, df = df, t = t, p = p, lower = lower, upper = upper)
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
  structure(list(fit = object, coefficients = table, groups = groups, welch = anova(object)),
            class = "summary.vekra_groupfit")
}

#' @rdname vekra_groupfit-methods
#' @export
print.summary.vekra_groupfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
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
