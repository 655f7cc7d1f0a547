# One-way group effects when every group has its own mean and variance.

#' Fit one-way effects with a variance per group
#'
#' The model is \eqn{y_{ki} = \mu_k + \epsilon_{ki}}{y[k, i] = mu_k + e[k, i]}
#' with \eqn{\epsilon_{ki} \sim N(0, \sigma_k^2)}{e[k, i] ~ N(0, sigma_k^2)},
#' for groups k = 1..K of \eqn{n_k}{n_k} observations. The maximum-likelihood
#' estimates are the group means \eqn{m_k}{m_k} and the group variances
#' \eqn{\hat\sigma_k^2 = \sum_i (y_{ki} - m_k)^2 / n_k}{sigma_k^2 = sum_i (y[k, i] - m_k)^2 / n_k}.
#' With the variances of the means \eqn{v_k = \hat\sigma_k^2 / n_k}{v_k = sigma_k^2 / n_k},
#' the precisions \eqn{w_k = 1/v_k}{w_k = 1 / v_k} and \eqn{W = \sum_k w_k}{W = sum of w_k},
#' the effects are the deviations from the precision-weighted grand mean,
#' \deqn{\alpha_k = m_k - \bar m, \qquad \bar m = \sum_k w_k m_k / W,}{alpha_k = m_k - mbar, mbar = sum_k w_k m_k / W,}
#' so that \eqn{\sum_k w_k\alpha_k = 0}{sum_k w_k alpha_k = 0}. They come
#' from [precision_group_effects()] on the group means (which returns
#' \eqn{w_k\alpha_k}{w_k alpha_k}), and their variances, with the
#' \eqn{v_k}{v_k} taken as known,
#' \deqn{\mathrm{Var}(\alpha_k) = v_k - 1/W,}{Var(alpha_k) = v_k - 1 / W,}
#' from [effect_variances()] (which returns the variances
#' \eqn{w_k - w_k^2/W}{w_k - w_k^2 / W} of \eqn{w_k\alpha_k}{w_k alpha_k}).
#' `vcov()` returns the full covariance matrix, with
#' \eqn{\mathrm{Cov}(\alpha_j, \alpha_k) = -1/W}{Cov(alpha_j, alpha_k) = -1 / W}
#' off the diagonal. All K groups are reported, group 1 included.
#'
#' `small_sample = TRUE` multiplies every variance and covariance by
#' \eqn{N/(N - K)}{N / (N - K)}, N the number of observations: the
#' residual degrees-of-freedom correction that `nlme::gls()` applies to the
#' covariance of its coefficients.
#'
#' With `robust = TRUE` each group's mean and standard deviation are
#' replaced by Huber's proposal-2 location \eqn{\mu_k}{mu_k} and scale
#' \eqn{s_k}{s_k}, the joint solution of
#' \deqn{\sum_i \psi_k\!\left(\frac{y_{ki} - \mu_k}{s_k}\right) = 0, \qquad \sum_i \psi_k\!\left(\frac{y_{ki} - \mu_k}{s_k}\right)^2 = (n_k - 1)\,\beta_H(k),}{sum_i psi((y[k, i] - mu_k) / s_k) = 0, sum_i psi((y[k, i] - mu_k) / s_k)^2 = (n_k - 1) beta_H(k),}
#' the estimates of `MASS::hubers(y_k, k)`. The location is updated by Huber
#' weights ([huber_weights()]) from the current location and the scale by
#' the proposal-2 step of [huber_scale_step()] with one parameter, starting at
#' the median and `mad()`, until both change by at most `tol` times the
#' scale. The variance of a Huber location is not \eqn{s_k^2/n_k}{s_k^2 / n_k}
#' but \eqn{v_k = s_k^2\kappa_k/n_k}{v_k = s_k^2 kappa_k / n_k} with the
#' variance factor \eqn{\kappa_k}{kappa_k} of [m_variance_factor()] (about
#' 1.04 at normal data for k = 1.5, larger under heavy tails); these
#' \eqn{v_k}{v_k} enter the weights and the variances above, and
#' `sigma2` holds \eqn{s_k^2}{s_k^2}.
#'
#' @param y Numeric vector of observations.
#' @param g Groups: a factor, or whole-number codes `1..K`.
#' @param robust Use Huber's proposal-2 location and scale in each group.
#' @param k Huber's tuning constant (with `robust = TRUE`).
#' @param small_sample Multiply the covariance of the effects by
#'   \eqn{N/(N-K)}{N / (N - K)}.
#' @param tol,maxit Convergence tolerance (relative to the group's scale)
#'   and largest number of iterations of the robust fit in each group.
#' @return An object of class `"vekra_groupfit"`: a list with `effects`,
#'   `se` (their standard errors), `means` (or Huber locations), `sigma2`
#'   (ML variances, or squared Huber scales), `var_means` (the
#'   \eqn{v_k}{v_k}), `sizes`, `grand_mean`, `factor` (the small-sample
#'   factor, 1 without it), `robust`, `k`, `iterations` (the largest number
#'   of iterations of any group; 0 without `robust`), `converged` and
#'   `call`.
#' @examples
#' set.seed(3)
#' g <- factor(rep(c("a", "b", "c"), times = c(10, 15, 20)))
#' y <- rnorm(45, mean = c(a = 1, b = 2, c = 4)[g], sd = c(a = 1, b = 2, c = 0.5)[g])
#' fit <- fit_group_effects(y, g)
#' summary(fit)
#' coef(fit_group_effects(y, g, robust = TRUE))
#' @export
fit_group_effects <- function(y, g, robust = FALSE, k = 1.5, small_sample = FALSE,
                              tol = 1e-10, maxit = 200L) {
  fn <- "fit_group_effects"
  y <- as_real(y, fn, "y")
  N <- length(y)
  check_complete(y, fn, "y", "complete data are expected")
  gr <- grouping(g, NULL, N, fn)
  K <- gr$K
  codes <- as.integer(gr$codes)  # plain integer codes for the indexing below
  at_least_one_group(K, fn)
  sizes <- tabulate(codes, K)
  if (any(sizes < 2L)) {
    e <- which(sizes < 2L)[1L]
    stop_arg(fn, "g", sprintf("has %d observation%s in group %d", sizes[e], if (sizes[e] == 1L) "" else "s", e),
             "every group needs at least two")
  }
  robust <- as_flag(robust, fn, "robust")
  small_sample <- as_flag(small_sample, fn, "small_sample")
  ctl <- check_control(tol, maxit, fn)

  iterations <- 0L
  converged <- TRUE
  if (robust) {
    k <- positive_scalar(k, fn, "k")
    means <- sigma2 <- kappa <- numeric(K)
    stuck <- integer(0)
    for (e in seq_len(K)) {
      f <- huber_location_scale(y[codes == e], k, ctl, fn, e)
      means[e] <- f$location
      sigma2[e] <- f$scale^2
      kappa[e] <- m_variance_factor(f$residuals, 1L, f$scale, k, "huber")
      iterations <- max(iterations, f$iterations)
      converged <- converged && f$converged
      if (!f$converged) stuck <- c(stuck, e)
    }
    if (!converged) {
      warn_unconverged(fn, ctl$maxit, NA, sprintf(" in group%s %s", if (length(stuck) > 1L) "s" else "",
                                                  paste(stuck, collapse = ", ")))
    }
    var_means <- sigma2 * kappa / sizes
  } else {
    means <- group_means(y, codes, K)
    sigma2 <- group_sumsq(group_residuals(y, codes, means), codes, K) / sizes
    var_means <- sigma2 / sizes
  }
  if (any(var_means == 0)) {
    e <- which(var_means == 0)[1L]
    stop(sprintf("%s(): group %d has no spread; its variance is 0", fn, e), call. = FALSE)
  }
  factor <- if (small_sample) N / (N - K) else 1

  one_each <- seq_len(K)
  scaled <- precision_group_effects(means, one_each, var_means)     # w_k alpha_k
  effects <- scaled * var_means
  none <- matrix(0, K - 1L, 0L)
  se <- sqrt(effect_variances(none, numeric(0), var_means) * factor) * var_means
  nm <- gr$names
  names(means) <- names(sigma2) <- names(var_means) <- names(sizes) <- names(effects) <- names(se) <- nm
  structure(list(effects = effects, se = se, means = means, sigma2 = sigma2,
                 var_means = var_means, sizes = sizes,
                 grand_mean = means[[1L]] - effects[[1L]], factor = factor,
                 robust = robust, k = if (robust) k else NA_real_, N = N,
                 iterations = iterations, converged = converged, call = match.call()),
            class = "vekra_groupfit")
}

# Huber's proposal-2 location and scale of one group, the joint fixed point
# of the Huber-weighted mean and the proposal-2 scale step with p = 1.
huber_location_scale <- function(y, k, ctl, fn, group) {
  mu <- median(y)
  s <- mad(y)
  if (s == 0) stop(sprintf("%s(): group %d has median absolute deviation 0", fn, group), call. = FALSE)
  it <- 0L
  converged <- FALSE
  change <- NA_real_
  while (it < ctl$maxit) {
    it <- it + 1L
    w <- huber_weights(y - mu, s, k)
    mu_new <- sum(w * y) / sum(w)
    s_new <- huber_scale_step(y - mu_new, 1L, s, k)
    change <- max(abs(mu_new - mu), abs(s_new - s)) / s
    mu <- mu_new
    s <- s_new
    if (change <= ctl$tol) {
      converged <- TRUE
      break
    }
  }
  list(location = mu, scale = s, residuals = y - mu, iterations = it, converged = converged)
}

#' @export
coef.vekra_groupfit <- function(object, ...) object$effects

#' @export
vcov.vekra_groupfit <- function(object, ...) {
  # Var(alpha_k) = v_k - 1/W on the diagonal and -1/W off it.
  v <- object$var_means
  V <- (diag(v, length(v)) - 1 / sum(1 / v)) * object$factor
  dimnames(V) <- list(names(v), names(v))
  V
}

#' @export
print.vekra_groupfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("One-way effects with group variances (%s), %d groups, N = %d\n",
              if (x$robust) sprintf("Huber proposal 2, k = %s", format(x$k)) else "ML",
              length(x$effects), x$N))
  cat("weighted grand mean:", format(x$grand_mean, digits = digits), "\n")
  print(x$effects, digits = digits)
  if (x$robust) print_convergence(x)
  invisible(x)
}

#' @export
summary.vekra_groupfit <- function(object, ...) {
  e <- object$effects
  table <- cbind(n = object$sizes, mean = object$means, sd = sqrt(object$sigma2),
                 effect = e, `Std. Error` = object$se, `z value` = e / object$se,
                 `Pr(>|z|)` = 2 * pnorm(-abs(e / object$se)))
  rownames(table) <- if (is.null(names(e))) seq_along(e) else names(e)
  structure(list(fit = object, table = table), class = "summary.vekra_groupfit")
}

#' @export
print.summary.vekra_groupfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(x$fit$call)
  cat("\n")
  printCoefmat(x$table, digits = digits, cs.ind = 4:5, tst.ind = 6L, zap.ind = 1L)
  cat("\nweighted grand mean:", format(x$fit$grand_mean, digits = digits),
      if (x$fit$factor != 1) sprintf("; variances scaled by N/(N - K) = %.4g", x$fit$factor), "\n")
  if (x$fit$robust) print_convergence(x$fit)
  invisible(x)
}
