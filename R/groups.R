# Group sums and means, residuals and fitted values of one response vector.

#' Group means with given group sizes
#'
#' Sums the observations of each group and divides each sum by the size
#' given for that group: \eqn{m_k = \frac{1}{s_k}\sum_{i: g_i = k} y_i}{m_k = (sum of y_i over group k) / s_k}.
#' The sums take the observations in ascending order.
#'
#' @param y Numeric vector of observations.
#' @param g Groups: a factor with unique levels (they give the number of
#'   groups and the names of the result, and every code lies within them), or
#'   whole-number codes in `1..ngroups`, held as integers or doubles. Anything
#'   else is refused, naming the first element at fault: a repeated level, a
#'   code outside the levels, a number that is not whole (`1.5`, or
#'   `1 + 1e-15`, which `factor()` would merge with `1`). When the number of
#'   groups is the largest code, a code above the number of observations is
#'   refused before anything is allocated; give `ngroups` for more groups
#'   than observations.
#' @param ngroups Number of groups. Derived from the levels of a factor `g`,
#'   from the length of `sizes`, or else from the largest code.
#' @param sizes Group sizes, the divisors of the group sums, one per group;
#'   by default the number of observations in each group. A size of zero is
#'   allowed and gives `NaN` or an infinite mean.
#' @return `group_means()`: a numeric vector with one mean per group, named by
#'   the levels of a factor `g`. `group_means_residuals()`: a list with
#'   `means` (as `group_means()`) and `residuals`, each observation less its
#'   group's mean.
#' @examples
#' g <- factor(c("a", "b", "a", "b", "b"))
#' group_means(c(1, 2, 3, 4, 6), g)   # a = 2, b = 4
#' group_means_residuals(c(1, 2, 3, 4, 6), g)$residuals
#' @export
group_means <- function(y, g, ngroups = NULL, sizes = NULL) {
  fn <- "group_means"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  # integer codes or an object (a factor): the routine checks them as
  # grouping() does
  if ((is.integer(g) || is.object(g)) && is.null(ngroups) && is.null(sizes)) {
    return(.Call(C_ymean_call, y, g, NULL, NULL, c(fn, "g", "sizes")))
  }
  gr <- grouping(g, ngroups, length(y), fn, if (!is.null(sizes)) length(sizes), "sizes")
  means <- .Call(C_ymean_call, y, gr$codes, gr$K, as_sizes(sizes, gr$K, fn), gr$caller)
  if (!is.null(gr$names)) names(means) <- gr$names
  means
}

#' @rdname group_means
#' @export
group_means_residuals <- function(y, g, ngroups = NULL, sizes = NULL) {
  fn <- "group_means_residuals"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  if ((is.integer(g) || is.object(g)) && is.null(ngroups) && is.null(sizes)) {
    out <- .Call(C_ymean1_call, y, g, NULL, NULL, c(fn, "g", "sizes"))
    return(list(means = out[[1L]], residuals = keep_names(out[[2L]], y)))
  }
  gr <- grouping(g, ngroups, length(y), fn, if (!is.null(sizes)) length(sizes), "sizes")
  out <- .Call(C_ymean1_call, y, gr$codes, gr$K, as_sizes(sizes, gr$K, fn), gr$caller)
  means <- out[[1L]]
  if (!is.null(gr$names)) names(means) <- gr$names
  list(means = means, residuals = keep_names(out[[2L]], y))
}

#' Group sums and sums of squares
#'
#' `group_sums()` returns \eqn{\sum_{i: g_i = k} x_i}{sum of x_i over group k}
#' and `group_sumsq()` returns \eqn{\sum_{i: g_i = k} x_i^2}{sum of x_i^2 over group k}
#' for every group k, each sum taken in ascending order of i from zero. A
#' group without observations gets 0.
#'
#' @param x Numeric vector, one value per observation.
#' @inheritParams group_means
#' @param ngroups Number of groups; by default the levels of a factor `g` or
#'   the largest code.
#' @return A numeric vector of length `ngroups`, named by the levels of a
#'   factor `g`.
#' @examples
#' g <- c(1, 1, 2)
#' group_sums(c(-2, 3, 5), g)    # 1 5
#' group_sumsq(c(-2, 3, 5), g)   # 13 25
#' @export
group_sums <- function(x, g, ngroups = NULL) {
  fn <- "group_sums"
  if (!is.double(x) || is.object(x) || length(x) > 2147483647) x <- as_real(x, fn, "x")
  # integer codes or an object (a factor): the routine checks them as
  # grouping() does
  if ((is.integer(g) || is.object(g)) && is.null(ngroups)) {
    return(.Call(C_sumweight_call, x, g, NULL, c(fn, "g")))
  }
  gr <- grouping(g, ngroups, length(x), fn)
  res <- .Call(C_sumweight_call, x, gr$codes, gr$K, gr$caller)
  if (!is.null(gr$names)) names(res) <- gr$names
  res
}

#' @rdname group_sums
#' @export
group_sumsq <- function(x, g, ngroups = NULL) {
  fn <- "group_sumsq"
  if (!is.double(x) || is.object(x) || length(x) > 2147483647) x <- as_real(x, fn, "x")
  # integer codes or an object (a factor): the routine checks them as
  # grouping() does
  if ((is.integer(g) || is.object(g)) && is.null(ngroups)) {
    return(.Call(C_w2_call, x, g, NULL, c(fn, "g")))
  }
  gr <- grouping(g, ngroups, length(x), fn)
  res <- .Call(C_w2_call, x, gr$codes, gr$K, gr$caller)
  if (!is.null(gr$names)) names(res) <- gr$names
  res
}

#' Precision-weighted group sums
#'
#' For every group k with variance \eqn{v_k}, the sum
#' \eqn{\sum_{i: g_i = k} y_i \cdot (1/v_k)}{sum of y_i * (1 / v_k) over group k}:
#' each observation is multiplied by the reciprocal of its group's variance
#' before it is added. A variance of exactly zero counts as a weight of 1, so
#' that group gets its plain sum; a `NaN` variance gives `NaN`, an infinite
#' one 0.
#'
#' @inheritParams group_means
#' @param variances Numeric vector of group variances, one per group.
#' @param ngroups Number of groups; by default the levels of a factor `g` or
#'   the length of `variances`.
#' @return A numeric vector of length `ngroups`, named by the levels of a
#'   factor `g`.
#' @examples
#' group_precision_sums(c(2, 6, 1), c(1, 1, 2), variances = c(4, 0))   # 2 1
#' @export
group_precision_sums <- function(y, g, variances, ngroups = NULL) {
  fn <- "group_precision_sums"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  if (!is.double(variances) || is.object(variances) || length(variances) > 2147483647)
    variances <- as_real(variances, fn, "variances")
  gr <- grouping(g, ngroups, length(y), fn, length(variances), "variances")
  variances <- as_per_group(variances, gr$K, fn, "variances")
  res <- .Call(C_Wymean_call, y, gr$codes, gr$K, variances, gr$caller)
  if (!is.null(gr$names)) names(res) <- gr$names
  res
}

#' Residuals from group values and fitted values
#'
#' `group_residuals()` returns
#' \eqn{y_i - b_{g_i}}{y_i - b[g_i]}, each observation less the value of its
#' group (a group mean, an effect, ...). `group_fitted()` returns
#' \eqn{b_{g_i} + e_i}{b[g_i] + e_i}, the group value plus a base value per
#' observation.
#'
#' @inheritParams group_means
#' @param values Numeric vector of group values, one per group.
#' @param base Numeric vector of base values, one per observation (for
#'   example residuals).
#' @param ngroups Number of groups; by default the levels of a factor `g` or
#'   the length of `values`.
#' @return A numeric vector with one element per observation, carrying the
#'   names of `y` (or `base`).
#' @examples
#' y <- c(1, 2, 3, 4, 6)
#' g <- c(1, 2, 1, 2, 2)
#' r <- group_residuals(y, g, values = c(2, 4))   # -1 -2 1 0 2
#' group_fitted(r, g, values = c(2, 4))           # y again
#' @export
group_residuals <- function(y, g, values, ngroups = NULL) {
  fn <- "group_residuals"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  if (!is.double(values) || is.object(values) || length(values) > 2147483647)
    values <- as_real(values, fn, "values")
  gr <- grouping(g, ngroups, length(y), fn, length(values), "values")
  values <- as_per_group(values, gr$K, fn, "values")
  res <- .Call(C_resid_call, y, gr$codes, values, gr$caller)
  if (!is.null(nm <- names(y))) names(res) <- nm
  res
}

#' @rdname group_residuals
#' @export
group_fitted <- function(base, g, values, ngroups = NULL) {
  fn <- "group_fitted"
  if (!is.double(base) || is.object(base) || length(base) > 2147483647)
    base <- as_real(base, fn, "base")
  if (!is.double(values) || is.object(values) || length(values) > 2147483647)
    values <- as_real(values, fn, "values")
  gr <- grouping(g, ngroups, length(base), fn, length(values), "values")
  values <- as_per_group(values, gr$K, fn, "values")
  res <- .Call(C_fittedvalue_call, base, values, gr$codes, gr$caller)
  if (!is.null(nm <- names(base))) names(res) <- nm
  res
}

#' Weighted residuals from weighted group means
#'
#' With \eqn{A_k = \sum_{g_i = k} y_i w_i}{A_k = sum of y_i w_i} and
#' \eqn{B_k = \sum_{g_i = k} w_i}{B_k = sum of w_i} over the observations of
#' group k, returns
#' \eqn{\sqrt{w_i}\,y_i - (A_k / B_k)\sqrt{w_i}}{sqrt(w_i) y_i - (A_k / B_k) sqrt(w_i)},
#' the deviation of each observation from its group's weighted mean scaled by
#' the square root of its weight, so that the squares add up to the weighted
#' residual sum of squares. A group whose weights add up to zero gives `NaN`;
#' a negative weight gives `NaN` for its observation.
#'
#' @inheritParams group_means
#' @param w Numeric vector of weights, one per observation.
#' @param ngroups Number of groups; by default the levels of a factor `g` or
#'   the largest code.
#' @return A numeric vector with one element per observation, carrying the
#'   names of `y`.
#' @examples
#' weighted_group_residuals(c(1, 3), c(1, 1), w = c(1, 3))   # -1.5 0.866
#' @export
weighted_group_residuals <- function(y, g, w, ngroups = NULL) {
  fn <- "weighted_group_residuals"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  n <- length(y)
  gr <- grouping(g, ngroups, n, fn)
  w <- as_real(w, fn, "w", n, "one weight per observation")
  res <- .Call(C_Wyresid_call, y, gr$codes, gr$K, w, gr$caller)
  if (!is.null(nm <- names(y))) names(res) <- nm
  res
}

#' @section Groups:
#' `g` (or the formula's grouping variable) follows the rule of the other
#' functions that take groups, such as [group_means()]: a factor with unique
#' levels and codes within them, character (or logical) labels, or
#' whole-number codes, integers or doubles within the integer range (they need
#' not start at 1). A number that is not whole is refused, naming the first
#' such element, rather than made into a group by its printed digits; a
#' numeric covariate given as `g` (many distinct values that are not whole
#' numbers) is named as such: give `factor(g)`, or `cut(g, breaks)` for
#' classes. At least two groups are needed, each of at least two
#' observations. In the formula, `.` stands for the variables of `data` other
#' than the response, and must leave one.
#' @rdname fit_group_effects
#' @name fit_group_effects
NULL
