# Pairwise comparisons of group locations after a one-way fit with a variance
# per group: Welch's t for each pair, with Games-Howell, Holm, Bonferroni or
# no adjustment for one response, and an adjustment across features within
# each pair for many.

#' Pairwise comparisons of groups with unequal variances
#'
#' Compares the group locations of a fit from [fit_group_effects()]: every
#' pair of groups, or every group against a reference group.
#'
#' **Each comparison.** For groups a and b with locations \eqn{m_a, m_b}{m_a,
#' m_b}, variances of the locations \eqn{v_a, v_b}{v_a, v_b} (the
#' \eqn{s_k^2 / n_k}{s_k^2 / n_k} of Welch's test, \eqn{s_k^2}{s_k^2} with
#' divisor \eqn{n_k - 1}{n_k - 1}, whatever the fit's `variance`) and sizes
#' \eqn{n_a, n_b}{n_a, n_b}, the estimate is \eqn{d = m_a - m_b}{d = m_a - m_b}
#' with standard error \eqn{se = \sqrt{v_a + v_b}}{se = sqrt(v_a + v_b)},
#' Welch's degrees of freedom
#' \deqn{\nu = \frac{(v_a + v_b)^2}{v_a^2 / (n_a - 1) + v_b^2 / (n_b - 1)}}{nu = (v_a + v_b)^2 / (v_a^2 / (n_a - 1) + v_b^2 / (n_b - 1))}
#' and statistic \eqn{t = d / se}{t = d / se}: with `adjust = "none"` each
#' row is `t.test(var.equal = FALSE)` of the two groups' observations.
#' Pairs are taken as emmeans' `pairs()` does, a before b in the order of
#' the levels (contrast `"a - b"`); with `ref`, each other group g against
#' it (contrast `"g - ref"`).
#'
#' **Adjustments.** `"games-howell"` (Games and Howell, 1976) refers
#' \eqn{\sqrt 2 |t|}{sqrt(2) |t|} to the studentized range of K groups on
#' \eqn{\nu}{nu} degrees of freedom,
#' \eqn{p = P(Q_{K,\nu} \ge \sqrt 2 |t|)}{p = P(Q[K, nu] >= sqrt(2) |t|)}
#' (`ptukey()`), with intervals
#' \eqn{d \pm q_{K,\nu}(level) / \sqrt 2 \cdot se}{d +/- qtukey(level, K, nu) / sqrt(2) * se};
#' against a reference group it still allows for every pair, and so is
#' conservative there. `"holm"` and `"bonferroni"` adjust the Welch t
#' p-values with [p.adjust()]; Holm's method has no intervals of its own, so
#' both give Bonferroni's, each at level \eqn{1 - (1 - level) / m}{1 - (1 -
#' level) / m} for m comparisons, which hold jointly at `level`. `"none"`
#' gives the t p-values and t intervals at `level`.
#'
#' **Robust fits.** For a fit with `robust = "huber"` or `"biweight"` the
#' same formulas are applied to the robust locations and the variances of
#' those locations, each carrying \eqn{n_k - 1}{n_k - 1} degrees of freedom
#' as in the fit's Welch test. The t and studentized-range reference
#' distributions then hold only approximately, and so do the p-values and
#' the coverage of the intervals.
#'
#' **Many responses.** For a fit of many features the comparisons are made
#' within each feature, with plain Welch t p-values in `p.value` and t
#' intervals at `level`; `p.adjusted` adjusts the p-values of each pair
#' across the features by [p.adjust()] (`adjust`, Benjamini--Hochberg by
#' default), as `limma::topTable(coef = )` does for one coefficient. A
#' feature whose pair has no spread (both variances 0) gets `NA`.
#'
#' @param fit A fit from [fit_group_effects()], of one response
#'   (`"vekra_groupfit"`) or many (`"vekra_groupfits"`).
#' @param adjust For one response: `"games-howell"`, `"holm"`,
#'   `"bonferroni"` or `"none"`. For many responses: a method of
#'   [p.adjust()], applied across features within each pair.
#' @param ref `NULL` for every pair of groups, or the name of one group to
#'   compare every other group with.
#' @param level Confidence level of the intervals (jointly over the
#'   comparisons for `"games-howell"`, `"holm"` and `"bonferroni"`).
#' @param ... Unused; an argument given here is an error.
#' @return A data frame of class `"vekra_pairwise"`, one row per comparison
#'   (for many responses, per pair and feature, each pair's features
#'   together), with columns `contrast`, `estimate`, `se`, `df`,
#'   `statistic`, `p.value`, `conf.low` and `conf.high`; for many responses
#'   `feature` first and `p.adjusted` after `p.value`. Attributes: `adjust`
#'   (the adjustment), `level`, `conf.each` (the level of each interval on
#'   its own; `NA` for Games--Howell), `ref`, `groups` (K), `robust` and,
#'   for many responses, `features` (their number).
#' @references Games, P. A. and Howell, J. F. (1976). Pairwise multiple
#'   comparison procedures with unequal n's and/or variances: a Monte Carlo
#'   study. *Journal of Educational Statistics* 1, 113--125.
#'   Welch, B. L. (1947). The generalization of "Student's" problem when
#'   several different population variances are involved. *Biometrika* 34,
#'   28--35.
#' @examples
#' fit <- fit_group_effects(count ~ spray, data = InsectSprays)
#' pairwise(fit)                      # Games-Howell, every pair
#' pairwise(fit, ref = "C")           # each spray against spray C
#' pairwise(fit, adjust = "holm")
#' # unadjusted, each row is Welch's t test of the two groups:
#' pairwise(fit, adjust = "none")[1, ]
#' t.test(count ~ spray, data = droplevels(subset(InsectSprays, spray %in% c("A", "B"))))
#' # robust locations (approximate p-values and intervals)
#' pairwise(fit_group_effects(count ~ spray, data = InsectSprays, robust = "huber"))
#'
#' # many responses: one row per feature and pair
#' Y <- with(InsectSprays, cbind(count = count, sqrt = sqrt(count), log = log1p(count)))
#' fits <- fit_group_effects(Y, InsectSprays$spray)
#' head(pairwise(fits, ref = "A"))
#' @export
pairwise <- function(fit, ...) UseMethod("pairwise")

#' @rdname pairwise
#' @export
pairwise.vekra_groupfit <- function(fit, adjust = c("games-howell", "holm", "bonferroni", "none"),
                                    ref = NULL, level = 0.95, ...) {
  fn <- "pairwise"
  no_further_arguments(list(...), fn)
  adjust <- as_choice(adjust, c("games-howell", "holm", "bonferroni", "none"), fn, "adjust")
  level <- open_unit_scalar(level, fn, "level")
  lev <- names(fit$means)
  K <- length(lev)
  pr <- group_pairs(lev, ref, fn)
  w <- pair_welch(as.matrix(fit$means), as.matrix(location_variances(fit)), fit$sizes, pr$a, pr$b)
  est <- w$estimate[, 1L]
  se <- w$se[, 1L]
  df <- w$df[, 1L]
  t <- w$statistic[, 1L]
  m <- length(est)
  if (adjust == "games-howell") {
    p <- stats::ptukey(abs(t) * sqrt(2), K, df, lower.tail = FALSE)
    half <- stats::qtukey(level, K, df) / sqrt(2) * se
    each <- NA_real_
  } else {
    p <- 2 * stats::pt(-abs(t), df)
    if (adjust != "none") p <- stats::p.adjust(p, adjust)
    each <- if (adjust == "none") level else 1 - (1 - level) / m
    half <- stats::qt(1 - (1 - each) / 2, df) * se
  }
  out <- data.frame(contrast = pr$label, estimate = est, se = se, df = df, statistic = t, p.value = p,
                    conf.low = est - half, conf.high = est + half, row.names = NULL, stringsAsFactors = FALSE)
  pairwise_table(out, adjust, level, each, ref, K, fit$robust)
}

#' @rdname pairwise
#' @export
pairwise.vekra_groupfits <- function(fit, adjust = "BH", ref = NULL, level = 0.95, ...) {
  fn <- "pairwise"
  no_further_arguments(list(...), fn)
  adjust <- as_choice(adjust, stats::p.adjust.methods, fn, "adjust")
  level <- open_unit_scalar(level, fn, "level")
  lev <- rownames(fit$means)
  K <- length(lev)
  pr <- group_pairs(lev, ref, fn)
  w <- pair_welch(fit$means, location_variances(fit), fit$sizes, pr$a, pr$b)
  features <- colnames(fit$means) %||% as.character(seq_len(ncol(fit$means)))
  # pairs in rows, features in columns: each pair's features together
  est <- t(w$estimate)
  se <- t(w$se)
  df <- t(w$df)
  stat <- t(w$statistic)
  p <- 2 * stats::pt(-abs(stat), df)
  padj <- p
  for (j in seq_len(ncol(p))) padj[, j] <- stats::p.adjust(p[, j], adjust)
  half <- stats::qt(1 - (1 - level) / 2, df) * se
  out <- data.frame(feature = rep(features, times = length(pr$label)),
                    contrast = rep(pr$label, each = length(features)),
                    estimate = as.vector(est), se = as.vector(se), df = as.vector(df),
                    statistic = as.vector(stat), p.value = as.vector(p), p.adjusted = as.vector(padj),
                    conf.low = as.vector(est - half), conf.high = as.vector(est + half),
                    row.names = NULL, stringsAsFactors = FALSE)
  pairwise_table(out, adjust, level, level, ref, K, fit$robust, features = length(features))
}

no_further_arguments <- function(extra, fn) {
  if (length(extra)) {
    nm <- names(extra)
    shown <- if (is.null(nm) || !nzchar(nm[1L])) "..." else nm[1L]
    stop_arg(fn, shown, "is not an argument of this function", sprintf("see ?%s for its arguments", fn))
  }
}

# The pairs compared, as row indices a and b into the groups and labels
# "a - b": every pair with a before b in the order of the levels, or every
# other group against `ref`.
group_pairs <- function(lev, ref, fn) {
  K <- length(lev)
  if (K < 2L) {
    stop_arg(fn, "fit", sprintf("has %d group", K), "at least two groups are needed for comparisons")
  }
  if (is.null(ref)) {
    ij <- which(upper.tri(diag(K)), arr.ind = TRUE)
    ij <- ij[order(ij[, 1L], ij[, 2L]), , drop = FALSE]
    a <- ij[, 1L]
    b <- ij[, 2L]
  } else {
    if (is.factor(ref)) ref <- as.character(ref)
    if (!is.character(ref) || length(ref) != 1L || is.na(ref)) {
      stop_arg(fn, "ref", sprintf("is %s of length %d", kind_of(ref), length(ref)),
               "the name of one group is expected")
    }
    r <- match(ref, lev)
    if (is.na(r)) {
      shown <- paste(dQuote(utils::head(lev, 6L), FALSE), collapse = ", ")
      stop_arg(fn, "ref", sprintf("is %s", dQuote(ref, FALSE)),
               sprintf("one of the groups (%s%s) is expected", shown, if (K > 6L) ", ..." else ""))
    }
    a <- seq_len(K)[-r]
    b <- rep(r, K - 1L)
  }
  list(a = a, b = b, label = paste(lev[a], "-", lev[b]))
}

# The variances of the locations used by Welch's test: s_k^2 / n_k with
# divisor n_k - 1 for least squares, the robust location's variance for a
# robust fit (as fitted under variance = "reml").
location_variances <- function(fit) {
  if (!is.null(fit$welch_var)) return(fit$welch_var)
  if (fit$robust == "none") return(fit$welch_sigma2 / fit$sizes)
  if (fit$variance == "ml") fit$var_means * fit$sizes / (fit$sizes - 1) else fit$var_means
}

# Welch's t for pairs of groups (rows a and b) of every column of K x p
# locations m with variances v, sizes n: matrices of one row per pair. A
# pair without spread (v_a + v_b zero or not finite) gets NA.
pair_welch <- function(m, v, n, a, b) {
  va <- v[a, , drop = FALSE]
  vb <- v[b, , drop = FALSE]
  s2 <- va + vb
  flat <- !(is.finite(s2) & s2 > 0)
  s2[flat] <- NA_real_
  est <- m[a, , drop = FALSE] - m[b, , drop = FALSE]
  est[flat] <- NA_real_
  se <- sqrt(s2)
  df <- s2^2 / (va^2 / (n[a] - 1) + vb^2 / (n[b] - 1))
  list(estimate = est, se = se, df = df, statistic = est / se)
}

pairwise_table <- function(out, adjust, level, each, ref, K, robust, features = NULL) {
  structure(out, adjust = adjust, level = level, conf.each = each, ref = ref, groups = K,
            robust = robust, features = features, class = c("vekra_pairwise", "data.frame"))
}

pairwise_heading <- function(x) {
  adjust <- attr(x, "adjust")
  level <- attr(x, "level")
  if (is.null(adjust) || is.null(level)) return(NULL)
  pct <- function(l) paste0(format(100 * l, digits = 4), "%")
  what <- if (is.null(attr(x, "ref"))) "every pair of groups" else sprintf("each group against %s", dQuote(attr(x, "ref"), FALSE))
  loc <- switch(attr(x, "robust") %||% "none", none = "group means",
                huber = "Huber locations (approximate)", biweight = "biweight MM locations (approximate)")
  nf <- attr(x, "features")
  if (!is.null(nf)) {
    return(c(sprintf("Welch t comparisons of %s, %s, for %d features", loc, what, nf),
             sprintf("p.adjusted: \"%s\" across features within each pair; %s t intervals, unadjusted", adjust, pct(level))))
  }
  c(sprintf("Welch t comparisons of %s, %s (%d groups)", loc, what, attr(x, "groups")),
    switch(adjust,
           "games-howell" = sprintf("Games-Howell: p-values and %s intervals from the studentized range", pct(level)),
           none = sprintf("Unadjusted p-values and %s t intervals", pct(level)),
           sprintf("p-values adjusted by %s; %s Bonferroni intervals (each at %s)",
                   if (adjust == "holm") "Holm's method" else "Bonferroni", pct(level), pct(attr(x, "conf.each")))))
}

#' @rdname pairwise
#' @param x A table from `pairwise()`.
#' @param digits Digits to print.
#' @param n Rows to print: by default all for one response, 10 for many.
#' @export
print.vekra_pairwise <- function(x, digits = max(3L, getOption("digits") - 3L), n = NULL, ...) {
  heading <- pairwise_heading(x)
  if (is.null(n)) n <- if (is.null(attr(x, "features"))) nrow(x) else 10L
  shown <- utils::head(structure(x, class = "data.frame"), n)
  for (nm in intersect(c("p.value", "p.adjusted"), names(shown))) {
    shown[[nm]] <- format.pval(shown[[nm]], digits = digits)
  }
  if (length(heading)) cat(heading, sep = "\n")
  print(shown, digits = digits, row.names = FALSE)
  if (nrow(x) > n) cat(sprintf("... %d more rows\n", nrow(x) - n))
  invisible(x)
}
