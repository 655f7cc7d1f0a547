# Sum-to-zero group effects, and column blocks of responses.

# Observations per group for the balanced effects: given, or NULL for the
# common group size, which the native routine counts (and refuses when the
# groups differ in size).
per_group_count <- function(per_group, fn) {
  if (is.null(per_group)) return(NULL)
  m <- as_count(per_group, fn, "per_group")
  if (m < 1L) stop_arg(fn, "per_group", "is 0", "at least one observation per group is expected")
  m
}

#' Sum-to-zero group effects, balanced design
#'
#' For a design with `per_group` = m observations in each of K groups, the
#' effect of group k = 2, ..., K is its group sum over m less the total sum
#' over K m,
#' \eqn{a_k = S_k/m - S/(Km)}{a_k = S_k / m - S / (K m)},
#' and the effect of group 1 is minus the sum of the others, so the effects
#' add up to zero. The group sums are always divided by m, whatever the
#' actual number of observations in each group. With one group the result
#' is `-0`.
#'
#' @inheritParams group_means
#' @param ngroups Number of groups (at least 1); by default the levels of a
#'   factor `g` or the largest code.
#' @param per_group Number of observations per group; by default the common
#'   group size (an error when the groups differ in size).
#' @return A numeric vector of K effects, named by the levels of a factor `g`.
#' @seealso [precision_group_effects()] for groups with their own variances,
#'   [block_effects()] for several response columns.
#' @examples
#' group_effects(c(1, 3, 5, 7, 9, 11), rep(1:3, each = 2))   # -4 0 4
#' @export
group_effects <- function(y, g, ngroups = NULL, per_group = NULL) {
  fn <- "group_effects"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  # integer codes or an object (a factor): the routine checks them as
  # grouping() does
  if ((is.integer(g) || is.object(g)) && is.null(ngroups) && is.null(per_group)) {
    return(.Call(C_Anovamean_call, y, g, NULL, NULL, c(fn, "g")))
  }
  gr <- grouping(g, ngroups, length(y), fn)
  if (!is.null(gr$K)) at_least_one_group(gr$K, fn)
  m <- per_group_count(per_group, fn)
  res <- .Call(C_Anovamean_call, y, gr$codes, gr$K, m, gr$caller)
  if (!is.null(gr$names)) names(res) <- gr$names
  res
}

#' Sum-to-zero group effects weighted by inverse group variances
#'
#' Each group k gets the weight \eqn{w_k = 1/v_k}{w_k = 1 / v_k} (0 when
#' \eqn{v_k} is exactly zero), with total weight \eqn{W = \sum_k w_k}{W = sum of w_k}.
#' With the weighted group sums \eqn{R_k = \sum_{g_i = k} w_k y_i}{R_k = sum of w_k y_i over group k}
#' and the weighted total \eqn{T = \sum_k R_k}{T = sum of R_k}, the effect of
#' group k = 2, ..., K is
#' \deqn{e_k = R_k - w_k T / W,}{e_k = R_k - w_k T / W,}
#' and the effect of group 1 is minus the sum of the others.
#'
#' These effects are on the scale of the weighted sums, not of the data. Called
#' with one value per group, the group means \eqn{m_k} with `g = 1:K` and
#' the variances of the means, \eqn{e_k = w_k (m_k - \bar m)}{e_k = w_k (m_k - mbar)}
#' with \eqn{\bar m = \sum_j w_j m_j / W}{mbar = sum of w_j m_j / W} the
#' precision-weighted grand mean; dividing by \eqn{w_k} gives the effect on
#' the data scale, \eqn{m_k - \bar m}{m_k - mbar}. A group of variance zero
#' gets the effect 0 (for finite data); when every variance is zero every
#' effect is zero.
#'
#' @inheritParams group_means
#' @param variances Numeric vector of group variances, one per group.
#' @param ngroups Number of groups (at least 1); by default the levels of a
#'   factor `g` or the length of `variances`.
#' @return A numeric vector of K effects, named by the levels of a factor `g`.
#' @seealso [effect_variances()] for their sampling variances.
#' @examples
#' m <- c(10, 12, 14); v <- c(1, 1, 2)
#' e <- precision_group_effects(m, 1:3, v)
#' e * v   # data scale: m - weighted.mean(m, 1 / v) = -1.6 0.4 2.4
#' @export
precision_group_effects <- function(y, g, variances, ngroups = NULL) {
  fn <- "precision_group_effects"
  if (!is.double(y) || is.object(y) || length(y) > 2147483647) y <- as_real(y, fn, "y")
  if (!is.double(variances) || is.object(variances) || length(variances) > 2147483647)
    variances <- as_real(variances, fn, "variances")
  # integer codes (K is the number of variances) or a factor, checked by the
  # routine as grouping(), at_least_one_group() and as_per_group() check them
  if ((is.integer(g) || is.object(g)) && is.null(ngroups)) {
    return(.Call(C_UAnovamean_call, y, variances, NULL, g, c(fn, "g", "variances")))
  }
  gr <- grouping(g, ngroups, length(y), fn, length(variances), "variances")
  K <- gr$K
  at_least_one_group(K, fn)
  variances <- as_per_group(variances, K, fn, "variances")
  res <- .Call(C_UAnovamean_call, y, variances, K, gr$codes, gr$caller)
  if (!is.null(gr$names)) names(res) <- gr$names
  res
}

# A response block and its codes, for the block functions.
# (The native routines refuse more than 2^31 - 1 group-by-column cells.)
block_args <- function(Y, g, ngroups, fn, K = NULL, K_from = NULL) {
  Y <- as_real_matrix(Y, fn, "Y")
  d <- dim(Y)
  gr <- grouping(g, ngroups, d[1L], fn, K, K_from)
  gr$Y <- Y
  gr$n <- d[1L]
  gr$p <- d[2L]
  gr
}

group_matrix <- function(x, b) {
  dimnames(x) <- list(b$names, colnames(b$Y))
  x
}

residual_block <- function(x, b) {
  dimnames(x) <- dimnames(b$Y)
  x
}

block_means_caller <- c("block_means", "g", "sizes")

#' Group means and residuals of a block of response columns
#'
#' For every column j of the n x p block `Y`, what [group_means_residuals()]
#' computes for a single vector: the means
#' \eqn{M_{kj} = \frac{1}{s_k}\sum_{g_i = k} Y_{ij}}{M[k, j] = (sum of Y[i, j] over group k) / s_k}
#' with the given group sizes, and the residuals
#' \eqn{Y_{ij} - M_{g_i j}}{Y[i, j] - M[g_i, j]}.
#' `weighted_block_means()` uses one weight per row instead:
#' \eqn{M_{kj} = \sum_{g_i = k} w_i Y_{ij} / B_k}{M[k, j] = (sum of w_i Y[i, j]) / B_k}
#' with the weight sums \eqn{B_k = \sum_{g_i = k} w_i}{B_k = sum of w_i over group k},
#' and residuals \eqn{(Y_{ij} - M_{g_i j})\sqrt{w_i}}{(Y[i, j] - M[g_i, j]) sqrt(w_i)}.
#'
#' @param Y Numeric matrix of responses, one row per observation (a vector is
#'   one column).
#' @inheritParams group_means
#' @param w Numeric vector of row weights.
#' @param residuals `FALSE` leaves the residuals out (they are not computed,
#'   and no memory is taken for them).
#' @details The columns are split over [vekra_threads()] threads for large
#'   blocks; every column's numbers are the same at any number of threads.
#' @return `block_means()`: a list with `means`, a K x p matrix (rows named by
#'   the levels of a factor `g`, columns by `Y`'s), and `residuals`, an n x p
#'   matrix with `Y`'s dimnames (left out for `residuals = FALSE`).
#'   `weighted_block_means()` adds `weight_sums`, the per-group sums of `w`.
#' @examples
#' Y <- cbind(a = c(1, 3, 10, 20), b = c(2, 2, 4, 8))
#' g <- factor(c("x", "x", "y", "y"))
#' block_means(Y, g)$means
#' weighted_block_means(Y, g, w = c(1, 3, 1, 1))$means
#' @export
block_means <- function(Y, g, ngroups = NULL, sizes = NULL, residuals = TRUE) {
  # doubles with integer codes or a factor: the routine checks them, and
  # `residuals`, as block_args() and as_flag() do, reads threads_in_use()
  # where the block is large enough to split, and names the results (in
  # words held once, so that a small call allocates nothing here)
  if (is.double(Y) && !is.object(Y) && (is.integer(g) || is.object(g)) &&
      is.null(ngroups) && is.null(sizes)) {
    return(.Call(C_bmean_call, Y, g, NULL, NULL, residuals, block_means_caller, NULL))
  }
  fn <- "block_means"
  b <- block_args(Y, g, ngroups, fn, if (!is.null(sizes)) length(sizes), "sizes")
  residuals <- as_flag(residuals, fn, "residuals")
  out <- .Call(C_bmean_call, b$Y, b$codes, b$K, as_sizes(sizes, b$K, fn), residuals, b$caller,
               threads_in_use())
  means <- group_matrix(out[[1L]], b)
  if (residuals) list(means = means, residuals = residual_block(out[[2L]], b)) else list(means = means)
}

#' @rdname block_means
#' @export
weighted_block_means <- function(Y, g, w, ngroups = NULL) {
  fn <- "weighted_block_means"
  b <- block_args(Y, g, ngroups, fn)
  w <- as_real(w, fn, "w", b$n, "one weight per row of 'Y'")
  out <- .Call(C_Wbmean_call, b$Y, b$codes, b$K, w, b$caller, threads_in_use())
  sums <- out[[1L]]
  names(sums) <- b$names
  list(weight_sums = sums, means = group_matrix(out[[2L]], b),
       residuals = residual_block(out[[3L]], b))
}

#' Residuals of a block of response columns from group values
#'
#' \eqn{Y_{ij} - B_{g_i j}}{Y[i, j] - values[g_i, j]} for every row i and
#' column j: each column less its own column of group values, as
#' [group_residuals()] does for one vector.
#'
#' @inheritParams block_means
#' @param values Numeric matrix of group values, one row per group and one
#'   column per column of `Y` (a vector is one column).
#' @param ngroups Number of groups; by default the levels of a factor `g` or
#'   the number of rows of `values`.
#' @return An n x p matrix with `Y`'s dimnames.
#' @examples
#' Y <- cbind(a = c(1, 3, 10, 20), b = c(2, 2, 4, 8))
#' g <- c(1, 1, 2, 2)
#' block_residuals(Y, g, block_means(Y, g)$means)
#' @export
block_residuals <- function(Y, g, values, ngroups = NULL) {
  fn <- "block_residuals"
  values <- as_real_matrix(values, fn, "values")
  b <- block_args(Y, g, ngroups, fn, nrow(values), "values")
  if (nrow(values) != b$K) {
    stop_arg(fn, "values", sprintf("has %d rows", nrow(values)),
             sprintf("one row per group (%d) is expected", b$K))
  }
  if (ncol(values) != b$p) {
    stop_arg(fn, "values", sprintf("has %d columns", ncol(values)),
             sprintf("one column per column of 'Y' (%d) is expected", b$p))
  }
  residual_block(.Call(C_Bresid_call, b$Y, values, b$codes, b$caller, threads_in_use()), b)
}

#' Sum-to-zero group effects of a block of response columns
#'
#' Column by column, the effects of [group_effects()] (`block_effects()`) or
#' of [precision_group_effects()] (`precision_block_effects()`), each column's
#' effects being the same numbers as the single-vector function gives for
#' that column. `block_effects()` also returns the residuals
#' \eqn{Y_{ij} - a_{g_i j}}{Y[i, j] - a[g_i, j]}, each element less its
#' group's effect alone (not the grand mean plus the effect).
#'
#' @inheritParams block_means
#' @inheritParams group_effects
#' @param variances Numeric vector of group variances, one per group, shared
#'   by all columns.
#' @param ngroups Number of groups (at least 1); by default the levels of a
#'   factor `g`, the length of `variances`, or the largest code.
#' @return `block_effects()`: a list with `effects`, a K x p matrix, and
#'   `residuals`, an n x p matrix. `precision_block_effects()`: the K x p
#'   matrix of effects. Rows are named by the levels of a factor `g`, columns
#'   by `Y`'s column names.
#' @examples
#' Y <- cbind(a = c(1, 3, 5, 7, 9, 11), b = 1:6)
#' g <- rep(1:3, each = 2)
#' block_effects(Y, g)$effects
#' precision_block_effects(Y, g, variances = c(1, 1, 2))
#' @export
block_effects <- function(Y, g, ngroups = NULL, per_group = NULL) {
  fn <- "block_effects"
  b <- block_args(Y, g, ngroups, fn)
  if (!is.null(b$K)) at_least_one_group(b$K, fn)
  m <- per_group_count(per_group, fn)
  out <- .Call(C_Anovabmean_call, b$Y, b$codes, b$K, m, b$caller, threads_in_use())
  list(effects = group_matrix(out[[1L]], b), residuals = residual_block(out[[2L]], b))
}

#' @rdname block_effects
#' @export
precision_block_effects <- function(Y, g, variances, ngroups = NULL) {
  fn <- "precision_block_effects"
  if (!is.double(variances) || is.object(variances) || length(variances) > 2147483647)
    variances <- as_real(variances, fn, "variances")
  b <- block_args(Y, g, ngroups, fn, length(variances), "variances")
  K <- b$K
  at_least_one_group(K, fn)
  variances <- as_per_group(variances, K, fn, "variances")
  group_matrix(.Call(C_UAnovabmean_call, b$Y, b$codes, K, variances, b$caller, threads_in_use()), b)
}
