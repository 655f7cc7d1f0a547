# Sampling variances of sum-to-zero effect estimates.

# P (m x q) and Q (q x m, or a vector of m q elements) of a covariance
# contribution in product form.
factor_args <- function(P, Q, fn) {
  P <- as_real_matrix(P, fn, "P")
  Q <- as_real(Q, fn, "Q")
  need <- nrow(P) * ncol(P)
  if (length(Q) != need) {
    stop_arg(fn, "Q", sprintf("has %d elements", length(Q)),
             sprintf("ncol(P) x nrow(P) = %d x %d are expected", ncol(P), nrow(P)))
  }
  if (!is.null(dim(Q)) && !identical(dim(Q), rev(dim(P)))) {
    stop_arg(fn, "Q", sprintf("is a %d x %d matrix", nrow(Q), ncol(Q)),
             sprintf("a %d x %d matrix (ncol(P) x nrow(P)) is expected", ncol(P), nrow(P)))
  }
  list(P = P, Q = Q)
}

#' Variances of sum-to-zero effect estimates
#'
#' For K groups with variances \eqn{v_e}{v_e}, weights
#' \eqn{w_e = 1/v_e}{w_e = 1 / v_e} (0 for a variance of exactly zero) and
#' \eqn{W = \sum_e w_e}{W = sum of w_e}, the covariance matrix of the
#' estimated effects of groups 2..K is taken as \eqn{A = PQ + D}{A = P Q + D}
#' with \eqn{D_{ee} = w_e - w_e^2/W}{D[e, e] = w_e - w_e^2 / W} and
#' \eqn{D_{ef} = -w_e w_f / W}{D[e, f] = -w_e w_f / W}. Element k of the result,
#' for groups k = 2..K, is \eqn{A_{kk}}{A[k, k]}; element 1 is the variance
#' of group 1's effect, minus the sum of the others, that is the sum of all
#' elements of A. Row a of `P` belongs to group a + 1.
#'
#' With no product term (`P` with zero columns) the weight part
#' \eqn{w_e - w_e^2/W}{w_e - w_e^2 / W} is the variance of the effects of
#' [precision_group_effects()] when `variances` are the variances of the group
#' means; divided by \eqn{w_e^2}{w_e^2} it is the variance
#' \eqn{1/w_e - 1/W}{1 / w_e - 1 / W} of the effect on the data scale.
#'
#' `row_effect_variances()` is the plain counterpart: for each row a of `P`,
#' \eqn{(PQ)_{aa} + 1/v_a}{(P Q)[a, a] + 1 / v_a}, with no weight sum and no
#' derived element.
#'
#' `paired_effect_variances()` treats the K groups as two halves of
#' h = K %/% 2 groups, group k paired with group h + k, and returns the
#' variances as above (with plain reciprocals \eqn{1/v_e}{1 / v_e}, so a zero
#' variance gives `NaN`) and the covariances of the paired effects: element k
#' is \eqn{A_{k, h+k}}{A[k, h + k]} for k = 2..h and element 1 the
#' covariance of group 1's derived effect with group h + 1's.
#'
#' The cost grows as \eqn{m^2 q}{m^2 q} for m rows and q columns of `P`
#' (seconds from a few thousand of each); `effect_variances()` and
#' `paired_effect_variances()` can be interrupted (Ctrl-C, or `SIGINT`),
#' and stop within a fraction of a second.
#'
#' @param P Numeric matrix, the left factor: one row per estimated effect
#'   (groups 2..K; for `effect_variances()` at most K - 1 rows) and q columns.
#' @param Q Numeric q x m matrix (or vector of its m q elements), the right
#'   factor.
#' @param variances Numeric vector of group variances, one per group.
#' @param ngroups Number of groups; by default the length of `variances`.
#' @param values Numeric vector, one value per row of `P`.
#' @return `effect_variances()`: a numeric vector of K variances, named by
#'   `names(variances)`. `row_effect_variances()`: one value per row of `P`,
#'   named by its row names. `paired_effect_variances()`: a list with
#'   `variances` (length K) and `covariances` (length K %/% 2, named
#'   `"a:b"` when `variances` has names).
#' @examples
#' v <- c(a = 1, b = 2, c = 4)
#' none <- matrix(0, 2, 0)   # no product term
#' effect_variances(none, numeric(0), v)   # w - w^2 / W for every group
#' row_effect_variances(diag(2), diag(2), c(1, 4))   # 2 1.25
#' paired_effect_variances(matrix(0, 3, 0), numeric(0), rep(1, 4))
#' @export
effect_variances <- function(P, Q, variances, ngroups = NULL) {
  fn <- "effect_variances"
  a <- factor_args(P, Q, fn)
  K <- if (is.null(ngroups)) length(variances) else as_count(ngroups, fn, "ngroups")
  at_least_one_group(K, fn)
  variances <- as_per_group(variances, K, fn, "variances")
  if (nrow(a$P) > K - 1L) {
    stop_arg(fn, "P", sprintf("has %d rows", nrow(a$P)),
             sprintf("at most one per group 2..K (%d) is expected", K - 1L))
  }
  res <- .Call(C_betavar_call, a$P, a$Q, variances, K)
  names(res) <- names(variances)
  res
}

#' @rdname effect_variances
#' @export
row_effect_variances <- function(P, Q, values) {
  fn <- "row_effect_variances"
  a <- factor_args(P, Q, fn)
  values <- as_real(values, fn, "values", nrow(a$P), "one per row of 'P'")
  res <- .Call(C_Rbetavar, a$P, a$Q, values)
  names(res) <- rownames(a$P)
  res
}

#' @rdname effect_variances
#' @export
paired_effect_variances <- function(P, Q, variances, ngroups = NULL) {
  fn <- "paired_effect_variances"
  a <- factor_args(P, Q, fn)
  K <- if (is.null(ngroups)) length(variances) else as_count(ngroups, fn, "ngroups")
  if (K < 2L) stop_arg(fn, "ngroups", sprintf("is %d", K), "at least two groups are needed")
  if (K %% 2L != 0L) {
    stop_arg(fn, "ngroups", sprintf("is %d", K), "an even number of groups (two halves of paired groups) is expected")
  }
  variances <- as_per_group(variances, K, fn, "variances")
  if (nrow(a$P) != K - 1L) {
    stop_arg(fn, "P", sprintf("has %d rows", nrow(a$P)),
             sprintf("one per group 2..K (%d) is expected", K - 1L))
  }
  out <- .Call(C_TSbetavar_call, a$P, a$Q, variances, K)
  nm <- names(variances)
  names(out) <- c("variances", "covariances")
  if (!is.null(nm)) {
    h <- K %/% 2L
    names(out[[1L]]) <- nm
    names(out[[2L]]) <- paste(nm[seq_len(h)], nm[h + seq_len(h)], sep = ":")
  }
  out
}
