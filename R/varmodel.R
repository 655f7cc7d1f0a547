# Score and information of the log-linear model for the observation
# variances, plain and robust.

design_args <- function(X, w, r, fn) {
  X <- as_real_matrix(X, fn, "X")
  r <- as_real(r, fn, "r")
  n <- length(r)
  if (nrow(X) != n) {
    stop_arg(fn, "X", sprintf("has %d rows", nrow(X)), sprintf("one row per residual (%d) is expected", n))
  }
  list(X = X, w = as_real(w, fn, "w", n, "one weight per residual"), r = r)
}

name_score <- function(s, X) {
  names(s) <- colnames(X)
  s
}

name_information <- function(H, X) {
  nm <- colnames(X)
  if (!is.null(nm)) dimnames(H) <- list(nm, nm)
  H
}

#' Score and information of the log-linear variance model
#'
#' In the model \eqn{\log \sigma_k^2 = x_k^\top \gamma}{log sigma_k^2 = x_k' gamma}
#' for the variance of observation k, with residuals \eqn{r_k}{r_k} and
#' weights \eqn{w_k = 1/\sigma_k^2}{w_k = 1 / sigma_k^2} at the current
#' coefficients, `variance_score()` returns
#' \deqn{s_j = \sum_k (r_k^2 w_k - 1) X_{kj}}{s_j = sum_k (r_k^2 w_k - 1) X[k, j]}
#' and `variance_information()` the symmetric matrix
#' \deqn{H_{jl} = \sum_k r_k^2 w_k X_{kj} X_{kl}.}{H[j, l] = sum_k r_k^2 w_k X[k, j] X[k, l].}
#' Both omit the factor 1/2 of the normal log-likelihood; a Newton step is
#' `solve(H, s)`.
#'
#' The robust versions replace the squared standardized residual
#' \eqn{z_k^2}{z_k^2}, \eqn{z_k = r_k \sqrt{w_k}}{z_k = r_k sqrt(w_k)}, by
#' \eqn{\psi(z_k) z_k}{psi(z_k) z_k}:
#' \deqn{s_j = \sum_k (\psi(z_k) z_k - 1) X_{kj}, \quad H_{jl} = \sum_k (\psi'(z_k) z_k^2 + \psi(z_k) z_k) X_{kj} X_{kl},}{s_j = sum_k (psi(z_k) z_k - 1) X[k, j], H[j, l] = sum_k (psi'(z_k) z_k^2 + psi(z_k) z_k) X[k, j] X[k, l],}
#' with Huber's \eqn{\psi}{psi} at \eqn{k = 2.5}{k = 2.5} or the biweight's
#' at \eqn{c = 6}{c = 6} (fixed constants).
#'
#' @param X Numeric design matrix of the variance model, one row per
#'   observation (a vector is one column).
#' @param w Numeric vector of weights, the reciprocals of the current
#'   modelled variances.
#' @param r Numeric vector of residuals.
#' @param method `"huber"` (or 1) or `"biweight"` (or 2).
#' @return The score, a numeric vector with one element per column of `X`
#'   (named by its column names), or the information, a square matrix with
#'   those names on both margins.
#' @examples
#' X <- cbind(intercept = 1, x = c(-1, 0, 1, 2))
#' r <- c(0.5, -1, 2, -0.2)
#' w <- rep(1, 4)
#' s <- variance_score(X, w, r)
#' H <- variance_information(X, w, r)
#' solve(H, s)   # one Newton step for the coefficients
#' robust_variance_score(X, w, r, method = "huber")
#' @export
variance_score <- function(X, w, r) {
  a <- design_args(X, w, r, "variance_score")
  name_score(.Call(C_score_call, a$X, a$w, a$r, threads_in_use()), a$X)
}

#' @rdname variance_score
#' @export
variance_information <- function(X, w, r) {
  a <- design_args(X, w, r, "variance_information")
  name_information(.Call(C_Hessian_call, a$X, a$w, a$r, threads_in_use()), a$X)
}

#' @rdname variance_score
#' @export
robust_variance_score <- function(X, w, r, method = "huber") {
  fn <- "robust_variance_score"
  a <- design_args(X, w, r, fn)
  name_score(.Call(C_scoreR_call, a$X, a$w, a$r, as_method(method, fn), threads_in_use()),
             a$X)
}

#' @rdname variance_score
#' @export
robust_variance_information <- function(X, w, r, method = "huber") {
  fn <- "robust_variance_information"
  a <- design_args(X, w, r, fn)
  name_information(.Call(C_HessianR_call, a$X, a$w, a$r, as_method(method, fn),
                         threads_in_use()), a$X)
}
