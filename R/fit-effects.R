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
#' @param control Settings from [vekra_control()] (`tol`, `maxit`, `k`), in
#'   place of the arguments of those names.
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
#'   `cl`, `tol`, `maxit`, `control`, `center`, `B`, `seed`) to the fit.
#' @return An object of class `"vekra_groupfit"`: a list with `effects`,
#'   `se` and `df` (their standard errors and degrees of freedom), `means`
#'   (or robust locations), `sigma2` (group variances, or squared robust
#'   scales), `var_means` (the \eqn{v_k}), `sizes`, `grand_mean`,
#'   `grand_se`, `grand_df` (the centre, whichever it is, and its standard
#'   error and df), `center`, `weights_var` (precision centre: the variance
#'   added for estimated weights), `boot` (precision centre with small
#'   groups: `B`, `seed` and the B x (K + 1) studentized bootstrap
#'   estimates), `welch_var` (the variances of the locations used by
#'   Welch's test), `variance`, `robust`, `k`, `iterations` and `converged`
#'   (per group), `y`, `group` (the factor of the observations used), `N`,
#'   `na.action` and `call`. Fitted values and residuals are not stored:
#'   [fitted()] and [residuals()] compute them from `y`, `group` and
#'   `means`. Methods: `print`, `summary`, `coef`, `vcov`, `confint`,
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
    # y with '.' expanded; missing values of a matrix response are refused later
    mf <- fit_frame(match.call(expand.dots = FALSE), y, c("data", "subset"), parent.frame(),
                    na.action = quote(stats::na.pass))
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
                                      worker_threads = 1L, control = NULL, ...) {
  fn <- "fit_group_effects"
  use_control(control, fn, c("tol", "maxit", "k"))
  extra <- list(...)
  if (length(extra)) {
    stop_arg(fn, names(extra)[1L] %||% "...", "is not an argument of this function",
             "see ?fit_group_effects for its arguments")
  }
  if (missing(g)) stop_arg(fn, "g", "is missing", "a factor, character vector or group codes are expected")
  if (!is.factor(g) && !is.character(g) && !(is.numeric(g) && !is.object(g))) {
    stop_arg(fn, "g", paste("is", kind_of(g)), "a factor, character vector or group codes are expected")
  }
  fit_of <- function(y, g, features = "columns") {
    oneway_fit(y, g, fn, "g", variance = variance, robust = robust, k = k, tol = tol, maxit = maxit,
               features = features, cl = cl, center = center, B = B, seed = seed, BPPARAM = BPPARAM,
               block_size = block_size, worker_threads = worker_threads)
  }
  if (is.matrix(y) || is_block_matrix(y)) {
    fit <- fit_of(y, g, features)
  } else {
    y <- as_real(y, fn, "y")
    if (length(g) != length(y)) {
      stop_arg(fn, "g", sprintf("has %d elements", length(g)),
               sprintf("one group per observation (%d) is expected", length(y)))
    }
    na.action <- if (missing(na.action)) getOption("na.action", "na.omit") else na.action
    mf <- complete_pairs(y, g, na.action)
    if (is.null(mf)) {
      mf <- stats::model.frame(~ y + g, data = list(y = y, g = g), na.action = na.action,
                               drop.unused.levels = TRUE)
    }
    fit <- fit_of(mf$y, mf$g)
    fit$na.action <- attr(mf, "na.action")
  }
  fit$call <- generic_call(match.call())
  fit
}

# The complete observations of plain vectors y and g under a standard
# na.action, as model.frame(~ y + g, na.action = na.action) gives them
# (list(y, g) with the "na.action" attribute of na.omit() or na.exclude());
# NULL when y or g carry attributes (names, contrasts, ...) or the na.action
# is another one, for model.frame() to handle. This avoids the frame's copies
# and its conversions of the groups to strings.
complete_pairs <- function(y, g, na.action) {
  if (!is.null(attributes(y))) return(NULL)
  if (if (is.factor(g)) !setequal(names(attributes(g)), c("levels", "class")) else !is.null(attributes(g))) {
    return(NULL)
  }
  act <- if (is.character(na.action) && length(na.action) == 1L) na.action
         else Find(function(nm) identical(na.action, get(nm, asNamespace("stats"))),
                   c("na.omit", "na.exclude", "na.fail", "na.pass"))
  if (is.null(act) || !act %in% c("na.omit", "na.exclude", "na.fail", "na.pass")) return(NULL)
  if (!anyNA(y) && !any_missing(g)) return(list(y = y, g = g))
  if (!act %in% c("na.omit", "na.exclude")) return(NULL)
  omit <- which(is.na(y) | is.na(g))
  structure(list(y = y[-omit], g = g[-omit]),
            na.action = structure(omit, names = as.character(omit),
                                  class = if (act == "na.omit") "omit" else "exclude"))
}

# anyNA(g), without the copy that anyNA() makes of a factor: the counts of
# its codes miss observations only where a code is missing (or lies outside
# the levels, which as_groups() refuses).
any_missing <- function(g) {
  if (!is.factor(g)) return(anyNA(g))
  sum(tabulate(g, length(levels(g)))) != length(g) && anyNA(g)
}

# The groups as as_groups() makes them (a factor without unused levels, as
# factor() builds it) with their sizes, from a factor, labels or whole-number
# codes without missing values, without converting codes or a factor's
# levels to strings per observation; a factor whose levels are all used is
# returned as it is. Anything unusual (and every error) goes to as_groups().
group_factor <- function(g, fn, arg) {
  slow <- function() {
    g <- as_groups(g, fn, arg)
    list(group = g, sizes = tabulate(g, length(levels(g))))
  }
  if (is.factor(g)) {
    lev <- attr(g, "levels")
    cls <- class(g)
    if (!is.character(lev) || anyNA(lev) || anyDuplicated(lev) ||
        !(identical(cls, "factor") || identical(cls, c("ordered", "factor")))) return(slow())
    sizes <- tabulate(g, length(lev))
    if (sum(sizes) != length(g)) return(slow())     # codes outside the levels
    used <- sizes > 0L
    if (all(used)) return(list(group = g, sizes = sizes))
    map <- cumsum(used)
    return(list(group = structure(map[g], levels = lev[used], class = cls), sizes = sizes[used]))
  }
  if (!is.null(attributes(g))) return(slow())
  if (is.double(g)) {
    if (!isTRUE(all(g == trunc(g))) || max(abs(g)) > .Machine$integer.max) return(slow())
    g <- as.integer(g)
  }
  if (is.integer(g) && length(g) && min(g) >= 1L && max(g) <= 2 * length(g) + 1024) {
    # codes in a range of the data's size: their counts, and the used ones
    # numbered in ascending order (the levels of factor())
    sizes <- tabulate(g, max(g))
    used <- sizes > 0L
    codes <- if (all(used)) g else cumsum(used)[g]
    return(list(group = structure(codes, levels = as.character(which(used)), class = "factor"),
                sizes = sizes[used]))
  }
  u <- unique(g)
  u <- u[order(u)]
  codes <- match(g, u)
  list(group = structure(codes, levels = as.character(u), class = "factor"),
       sizes = tabulate(codes, length(u)))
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
                       block_size = NULL, worker_threads = 1L, control = NULL) {
  use_control(control, fn, c("tol", "maxit", "k"))   # from the formula method
  features <- as_choice(features, c("columns", "rows"), fn, "features")
  delayed <- is_block_matrix(y)
  many <- is.matrix(y) || delayed
  # features in rows: Y is read in place, one row per feature; the row
  # kernels give each feature the bits of a column
  rows <- many && features == "rows"
  # the response is read in place; its values are checked for finiteness in
  # the native pass of the group summaries (oneway_core())
  # one response stays a vector (the native routines read it as n x 1)
  Y <- if (delayed) block_matrix(y, fn)
       else if (many) as_real_matrix(y, fn, "y") else as_real(unname(y), fn, "y")
  N <- if (rows) ncol(Y) else NROW(Y)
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
  if (any_missing(g)) {
    stop_arg(fn, gname, sprintf("has %d missing values", sum(is.na(g))),
             "complete groups are expected")
  }
  numeric_g <- is.numeric(g) && !is.object(g)
  gs <- group_factor(g, fn, gname)
  g <- gs$group
  lev <- levels(g)
  K <- length(lev)
  if (K < 2L) {
    stop_arg(fn, gname, if (K == 0L) "has no observations" else sprintf("has a single group, %s", dQuote(lev, FALSE)),
             "at least two groups are needed to compare their means (as in oneway.test())")
  }
  # a factor's codes are read as they are by the native routines
  codes <- if (many) as.integer(g) else g
  sizes <- gs$sizes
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

  p <- if (rows) nrow(Y) else NCOL(Y)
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
  if (!many && (!is.null(cl) || !is.null(BPPARAM))) {
    # the workers are sent plain codes and a one-column matrix
    args$codes <- as.integer(codes)
  }
  core <- if (is.null(cl) && is.null(BPPARAM) && !delayed) {
    if (many && robust == "none") many_core(Y, args, center, dims)
    else oneway_core(Y, codes, K, sizes, variance, robust, k, ctl, rows, dims)
  } else if (delayed || !is.null(BPPARAM)) {
    blocks_core(if (many) Y else as.matrix(Y), rows, args, dims, block_size, BPPARAM, worker_threads,
                fn, center)
  } else {
    # each worker is sent its own features and these, nothing else
    split_columns(cl, if (many) Y else as.matrix(Y), rows, "oneway_core", args, fn)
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
      warn_unconverged(fn, "of the robust fit", in_groups(
        if (many) sprintf("%s of feature %s", lev[where[, 1L]], where[, 2L]) else lev[where[, 1L]]))
    }
  }
  fixed <- list(sizes = stats::setNames(sizes, lev), variance = variance, robust = robust,
                k = if (robust == "huber") k else NA_real_, center = center)
  if (!many) {
    check_group_variances(core$sigma2, core$var_means, lev, fn)
    fit <- oneway_inference(core, sizes, center)
    per_group <- vapply(fit, is.matrix, NA)
    fit[per_group] <- lapply(fit[per_group], function(x) stats::setNames(drop(x), lev))
    fit$flat <- NULL
    check_group_variances(fit$sigma2, fit$var_means, lev, fn, zero = FALSE)   # in the data's units
    fit$boot <- if (center == "precision" && B > 0L && min(sizes) < boot_below) {
      c(list(B = B, seed = seed),
        precision_bootstrap(drop(core$means), drop(core$var_means), sizes - 1, B, seed))
    }
    # fitted values and residuals are computed from y, the groups and the
    # means when asked for (fit_values())
    return(structure(c(fit, fixed, list(y = Y, group = g, group_name = gname, N = N)),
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
  extreme <- if (p == 1L && !anyNA(out$rss) && !anyNA(out$means)) {
    # the same test by ranges, without temporaries of the groups' length
    !(min(out$rss) > 1 / edge && max(out$rss) < edge) || max(-min(out$means), max(out$means)) > edge
  } else {
    colSums(!(out$rss > 1 / edge & out$rss < edge) | abs(out$means) > edge) > 0
  }
  if (any(extreme)) {
    at <- which(extreme)
    part <- if (rows) Y[at, , drop = FALSE] else as.matrix(Y)[, at, drop = FALSE]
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
  p <- if (rows) nrow(Y) else NCOL(Y)
  n <- if (rows) ncol(Y) else NROW(Y)
  # threads split the features: one feature takes one
  out <- .Call(C_oneway_summaries_call, Y, codes, sizes, rows, variance == "ml", dims,
               if (p == 1L) 1L else threads_in_use())
  names(out) <- c("means", "rss", "welch_sigma2", "sigma2", "var_means", "welch_var", "first")
  if (out$first >= 0) return(list(bad = c(out$first %/% n + 1, out$first %% n + 1)))
  out$first <- NULL
  if (robust != "none") {
    rob <- robust_locations(if (rows) t(Y) else as.matrix(Y), as.integer(codes), K, robust, k, ctl)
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
  value <- format(as.vector(as.matrix(if (rows) Y[j, i, drop = FALSE] else as.matrix(Y)[i, j, drop = FALSE])))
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
block_rss <- function(Y, codes, M, rows = FALSE) {
  caller <- c("fit_group_effects", "g")
  if (rows) return(.Call(C_block_rss_rows_call, Y, codes, M, caller, threads_in_use()))
  .Call(C_block_rss_call, Y, codes, M, caller, threads_in_use())
}

# Per-column precision-weighted effects w_k alpha_k, variances per column:
# column j is precision_group_effects(M[, j], 1:K, V[, j]).
precision_effects_of_means <- function(M, V) {
  .Call(C_precision_effects_of_means_call, M, V, threads_in_use())
}

check_finite_matrix <- function(Y, fn, features) {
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
  # every variance finite (and positive) by ranges, without temporaries
  low <- min(var_means)
  if (isTRUE((if (zero) low > 0 else low > -Inf) && max(var_means) < Inf &&
             min(sigma2) > -Inf && max(sigma2) < Inf)) return(invisible())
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

