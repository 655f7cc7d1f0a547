# Robust M-estimation: Huber and biweight weights, scales, objective and
# the variance factor of an M-estimate.

#' Huber and biweight weights
#'
#' With the standardized residual \eqn{x_i = r_i / s}{x_i = r_i / s},
#' Huber's weight is 1 when \eqn{|x_i| \le k}{|x_i| <= k} and
#' \eqn{k / |x_i|}{k / |x_i|} beyond; the biweight's weight is
#' \eqn{(1 - u_i^2)^2}{(1 - u_i^2)^2} with \eqn{u_i = r_i / (s c)}{u_i = r_i / (s c)}
#' when \eqn{|r_i| < s c}{|r_i| < s c} and 0 otherwise.
#'
#' `huber_weights()` compares \eqn{|r_i|}{|r_i|} with \eqn{s k}{s k}: a
#' residual on the cut-off, or a `NaN` one, gets weight 1.
#' `huber_weights_standardized()` takes residuals already divided by the scale and
#' uses the fixed constant \eqn{k = 2.5}{k = 2.5}. `biweight_weights()` gives
#' 0 to a residual on the cut-off and to a `NaN` one.
#'
#' @param r Numeric vector of residuals.
#' @param scale Scale s, a single number.
#' @param k Huber's tuning constant, a single number.
#' @param c The biweight's tuning constant, a single number.
#' @return A numeric vector of weights, one per residual, carrying the names
#'   of `r` (or `x`).
#' @examples
#' huber_weights(c(-4, -1, 0, 1, 2, 6), scale = 1, k = 2)   # 0.5 1 1 1 1 0.333
#' huber_weights_standardized(c(-5, 2.5, 10))                     # 0.5 1 0.25
#' biweight_weights(c(0, 1, 2), scale = 1, c = 2)        # 1 0.5625 0
#' @export
huber_weights <- function(r, scale, k) {
  fn <- "huber_weights"
  if (!is.double(r) || is.object(r) || length(r) > 2147483647) r <- as_real(r, fn, "r")
  scale <- positive_scalar(scale, fn, "scale")
  k <- positive_scalar(k, fn, "k")
  res <- .Call(C_Huber_call, r, scale, k, threads_in_use())
  if (!is.null(nm <- names(r))) names(res) <- nm
  res
}

#' @rdname huber_weights
#' @param x Numeric vector of standardized residuals (residuals over scale).
#' @export
huber_weights_standardized <- function(x) {
  if (!is.double(x) || is.object(x) || length(x) > 2147483647)
    x <- as_real(x, "huber_weights_standardized", "x")
  res <- .Call(C_HuberWeight_call, x, threads_in_use())
  if (!is.null(nm <- names(x))) names(res) <- nm
  res
}

#' @rdname huber_weights
#' @export
biweight_weights <- function(r, scale, c) {
  fn <- "biweight_weights"
  if (!is.double(r) || is.object(r) || length(r) > 2147483647) r <- as_real(r, fn, "r")
  scale <- positive_scalar(scale, fn, "scale")
  c <- positive_scalar(c, fn, "c")
  res <- .Call(C_TukeyWeight_call, r, scale, c, threads_in_use())
  if (!is.null(nm <- names(r))) names(res) <- nm
  res
}

#' Robust scale updates
#'
#' One update of the scale of a residual vector from a fit with `p`
#' parameters, at the current scale s, consistent at the normal distribution.
#'
#' `huber_scale_step()` is one step of Huber's proposal 2: the new scale is
#' the square root of
#' \deqn{s_{new}^2 = \frac{\sum_i \min(\max(r_i, -ks), ks)^2}{(n - p)\,\beta_H(k)},}{s_new^2 = sum(clip(r_i, -k s, k s)^2) / ((n - p) beta_H(k)),}
#' with \eqn{\beta_H(k) = P(\chi^2_3 \le k^2) + k^2 P(\chi^2_1 > k^2)}{beta_H(k) = P(chisq_3 <= k^2) + k^2 P(chisq_1 > k^2)},
#' the expectation of the squared clipped standard normal.
#'
#' `biweight_scale_step()` is one step of the biweight M-scale: the observations with
#' \eqn{|r_i| \le s c}{|r_i| <= s c} are inside, the m others outside, and
#' the biweight scale equation
#' \eqn{\sum_{inside} \rho(r_i / (c\,s_{new})) + m = (n - p)\beta_B(c)}{sum over inside of rho(r_i / (c s_new)) + m = (n - p) beta_B(c)},
#' with \eqn{\rho(u) = 3u^2 - 3u^4 + u^6}{rho(u) = 3u^2 - 3u^4 + u^6} and
#' \eqn{\beta_B(c) = E\,\rho(Z/c)}{beta_B(c) = E rho(Z / c)} (outside the
#' cut-off \eqn{\rho = 1}{rho = 1}), is solved in closed form as a cubic in
#' \eqn{1/s_{new}^2}{1 / s_new^2}. The result is `NaN` when no observation is
#' inside or when m exceeds \eqn{(n - p)\beta_B}{(n - p) beta_B}.
#'
#' Both are single updates; iterate them for a fixed point.
#'
#' @inheritParams huber_weights
#' @param p Number of parameters of the fit, a count.
#' @return A single number, the new scale.
#' @examples
#' r <- c(-3, -1, 0.5, 2, 4)
#' huber_scale_step(r, p = 1, scale = 1, k = 1.5)        # about 1.60
#' biweight_scale_step(c(0.3, 1, -2), p = 1, scale = 2, c = 1.5)   # about 2.20
#' @export
huber_scale_step <- function(r, p, scale, k) {
  fn <- "huber_scale_step"
  if (!is.double(r) || is.object(r) || length(r) > 2147483647) r <- as_real(r, fn, "r")
  sqrt(.Call(C_Huberscale, r, as_params(p, length(r), fn), positive_scalar(scale, fn, "scale"),
             positive_scalar(k, fn, "k")))
}

#' @rdname huber_scale_step
#' @export
biweight_scale_step <- function(r, p, scale, c) {
  fn <- "biweight_scale_step"
  if (!is.double(r) || is.object(r) || length(r) > 2147483647) r <- as_real(r, fn, "r")
  .Call(C_Tukeyscale, r, as_params(p, length(r), fn), positive_scalar(scale, fn, "scale"),
        positive_scalar(c, fn, "c"))
}

#' Robust objective and variance factor
#'
#' `robust_objective()` returns \eqn{\sqrt{\sum_i t_i}}{sqrt(sum of t_i)}.
#' Under Huber's method, with \eqn{x_i = r_i/s}{x_i = r_i / s},
#' \eqn{t_i = x_i^2/2}{t_i = x_i^2 / 2} inside (\eqn{|r_i| \le s c}{|r_i| <= s c})
#' and \eqn{c|x_i| - c^2/2}{c |x_i| - c^2 / 2} outside. Under the biweight,
#' with \eqn{u_i = r_i / (c s)}{u_i = r_i / (c s)}, \eqn{t_i = (1 - (1 - u_i^2)^2)^3}{t_i = (1 - (1 - u_i^2)^2)^3}
#' inside and 1 outside: the cube of one minus the biweight weight, which
#' like the biweight's \eqn{\rho}{rho} runs from 0 at the centre to 1 at the
#' cut-off but is a different function in between.
#'
#' `m_variance_factor()` returns the variance factor of an M-estimate with its
#' small-sample correction,
#' \deqn{K^2 \frac{\sum_i \psi_i^2 / (n - p)}{(\sum_i \psi'_i / n)^2}, \quad K = 1 + \frac{p}{n}\frac{\mathrm{Var}(\psi')}{(\overline{\psi'})^2},}{K^2 [sum(psi_i^2) / (n - p)] / [mean(psi'_i)]^2, K = 1 + (p / n) var(psi') / mean(psi')^2,}
#' with \eqn{\psi}{psi} and \eqn{\psi'}{psi'} of the chosen family at
#' \eqn{r_i / s}{r_i / s} and the variance taken with divisor n. It is `NaN`
#' when no observation is inside.
#'
#' @inheritParams huber_scale_step
#' @param c Tuning constant: Huber's k or the biweight's c, a single number.
#' @param method `"huber"` (or 1) or `"biweight"` (or 2).
#' @return A single number.
#' @examples
#' r <- c(-3, -1, 0.5, 2, 4)
#' robust_objective(r, scale = 1, c = 1.5, method = "huber")   # sqrt(43 / 4)
#' m_variance_factor(r, p = 1, scale = 1, c = 1.5, method = "huber")   # 169 / 8
#' @export
robust_objective <- function(r, scale, c, method = "huber") {
  fn <- "robust_objective"
  if (!is.double(r) || is.object(r) || length(r) > 2147483647) r <- as_real(r, fn, "r")
  # positive_scalar() and as_method() inline for plain values
  if (!is.double(scale) || length(scale) != 1L || is.object(scale) || !is.finite(scale) || scale <= 0)
    scale <- positive_scalar(scale, fn, "scale")
  if (!is.double(c) || length(c) != 1L || is.object(c) || !is.finite(c) || c <= 0)
    c <- positive_scalar(c, fn, "c")
  m <- if (is.character(method) && length(method) == 1L && !is.object(method) && !is.na(method))
    switch(method, huber = 1L, biweight = 2L)
  if (is.null(m)) m <- as_method(method, fn)
  .Call(C_Robustobj, r, scale, c, m)
}

#' @rdname robust_objective
#' @export
m_variance_factor <- function(r, p, scale, c, method = "huber") {
  fn <- "m_variance_factor"
  if (!is.double(r) || is.object(r) || length(r) > 2147483647) r <- as_real(r, fn, "r")
  .Call(C_Robustvar, r, as_params(p, length(r), fn), positive_scalar(c, fn, "c"),
        positive_scalar(scale, fn, "scale"), as_method(method, fn))
}
