# fit_hetero_lm() and fit_variance_model() are scale-equivariant: the fit of
# the data times s is the fit at scale 1 with the mean coefficients times
# s, the log-variance intercept plus 2 log(s), the covariance of the mean
# coefficients times s^2 and the log-likelihood less n log(s) (n - p for
# REML). Each result is checked to 1e-10 relative wherever the data and the
# result are doubles of the normal range; where the result is not, that it
# over- or underflows.

scales <- c(1e-300, 1e-200, 1e-110, 1e110, 1e200)   # against the fit at scale 1

# Element by element, against expected = base * s^k + shift: |actual -
# expected| <= tol |expected| where base * s^k is a double of the normal
# range (or 0); where it overflows, actual is Inf of its sign; where it
# underflows, actual is below the normal range too.
expect_scaled <- function(actual, base, label, s = 1, k = 0, shift = 0, tol = 1e-10) {
  a <- as.vector(actual)
  b <- as.vector(base)
  expect_identical(length(a), length(b), label = label)
  magnitude <- log2(abs(b)) + k * log2(s)
  normal <- b == 0 | (magnitude >= -1022 & magnitude < 1024)
  e <- b
  for (i in seq_len(k)) e <- e * s       # no intermediate leaves the range
  e <- e + shift
  bad <- normal & !(abs(a - e) <= tol * abs(e))
  expect_false(any(bad), label = sprintf("%s: relative errors %s", label,
                                         paste(format(utils::head(abs(a - e)[bad] / abs(e)[bad]), digits = 3), collapse = " ")))
  over <- !normal & magnitude >= 1024
  expect_identical(a[over], sign(b[over]) * Inf, label = paste(label, "(overflowing)"))
  under <- !normal & magnitude < -1022
  expect_true(all(abs(a[under]) < .Machine$double.xmin), label = paste(label, "(underflowing)"))
}

with_response <- function(d, y) {
  d$y <- y
  d
}

hetero_data <- function() {
  set.seed(31)
  n <- 120
  d <- data.frame(x = runif(n, 0, 2), g = gl(3, 40, labels = c("a", "b", "c")))
  d$y <- 1 + 2 * d$x + rnorm(n, sd = exp((-1 + 0.8 * d$x + c(0, 1, -0.5)[d$g]) / 2))
  d
}

test_that("fit_hetero_lm() gives the fit at scale 1, rescaled, at every scale", {
  d <- hetero_data()
  n <- nrow(d)
  fits <- list(
    ML = list(method = "ML", robust = "none"), REML = list(method = "REML", robust = "none"),
    huber = list(method = "ML", robust = "huber"), biweight = list(method = "ML", robust = "biweight")
  )
  # an intercept in the variance model, and a cell-means one without it
  variance_models <- list(intercept = ~ g + x, cells = ~ 0 + g)
  for (vm in names(variance_models)) {
    for (nm in names(fits)) {
      fit_at <- function(y) {
        fit_hetero_lm(y ~ x + g, variance_models[[vm]], data = with_response(d, y),
                      method = fits[[nm]]$method, robust = fits[[nm]]$robust)
      }
      ref <- fit_at(d$y)
      Z <- model.matrix(variance_models[[vm]], d)
      shift_of <- qr.coef(qr(Z), rep(1, n))        # Z %*% shift_of is 1
      p <- length(coef(ref))
      for (s in scales) {
        label <- sprintf("%s, %s variance model, scale %g", nm, vm, s)
        f <- fit_at(d$y * s)
        expect_true(f$converged, label = label)
        expect_scaled(coef(f), coef(ref), paste(label, "mean coefficients"), s, 1)
        expect_scaled(coef(f, "variance"), coef(ref, "variance"), paste(label, "variance coefficients"),
                      shift = 2 * log(s) * shift_of)
        expect_scaled(vcov(f), vcov(ref), paste(label, "vcov of the mean"), s, 2)
        expect_scaled(vcov(f, "variance"), vcov(ref, "variance"), paste(label, "vcov of the variance"))
        expect_scaled(fitted(f), fitted(ref), paste(label, "fitted values"), s, 1)
        expect_scaled(residuals(f), residuals(ref), paste(label, "residuals"), s, 1)
        expect_scaled(f$sigma2, ref$sigma2, paste(label, "variances"), s, 2)
        if (fits[[nm]]$robust == "none") {
          df <- if (fits[[nm]]$method == "REML") n - p else n
          expect_scaled(as.numeric(logLik(f)), as.numeric(logLik(ref)), paste(label, "log-likelihood"),
                        shift = -df * log(s))
        }
      }
    }
  }
})

test_that("fit_variance_model() gives the fit at scale 1, rescaled, at every scale", {
  d <- hetero_data()
  r <- residuals(lm(y ~ x + g, d))
  n <- length(r)
  designs <- list(intercept = model.matrix(~ x + g, d), cells = model.matrix(~ 0 + g, d))
  for (dn in names(designs)) {
    X <- designs[[dn]]
    shift_of <- qr.coef(qr(X), rep(1, n))
    for (method in c("normal", "huber", "biweight")) {
      for (consistent in if (method == "normal") FALSE else c(FALSE, TRUE)) {
        ref <- fit_variance_model(r, X, method, consistent = consistent)
        for (s in scales) {
          label <- sprintf("%s, %s design%s, scale %g", method, dn, if (consistent) ", consistent" else "", s)
          f <- fit_variance_model(r * s, X, method, consistent = consistent)
          expect_true(f$converged, label = label)
          expect_scaled(coef(f), coef(ref), paste(label, "coefficients"), shift = 2 * log(s) * shift_of)
          expect_scaled(vcov(f), vcov(ref), paste(label, "vcov"))
          expect_scaled(f$sigma2, ref$sigma2, paste(label, "variances"), s, 2)
          expect_lt(max(abs(f$score)), 1e-6)
          if (method == "normal") {
            expect_scaled(f$loglik, ref$loglik, paste(label, "log-likelihood"), shift = -n * log(s))
          }
        }
      }
    }
  }
  # residuals whose squares overflow: the intercept is log(mean(r^2)), which is finite
  expect_scaled(coef(fit_variance_model(c(1e200, -1, 2))), 0, "intercept of c(1e200, -1, 2)",
                shift = 2 * log(1e200) - log(3))
})

test_that("subnormal data are fitted as the same data scaled up, not said to fit exactly", {
  d <- hetero_data()
  n <- nrow(d)
  tiny <- d$y * 2^-1060                      # subnormal: the data as held
  up <- tiny * 2^530 * 2^530                 # the same numbers, times 2^1060 exactly
  f <- fit_hetero_lm(y ~ x, ~ x, data = with_response(d, tiny))
  ref <- fit_hetero_lm(y ~ x, ~ x, data = with_response(d, up))
  # one rounding onto the subnormal grid, the same one
  expect_identical(coef(f), coef(ref) * 2^-530 * 2^-530)
  expect_scaled(coef(f, "variance"), coef(ref, "variance"), "variance coefficients", shift = c(-2 * 1060 * log(2), 0))
  expect_scaled(as.numeric(logLik(f)), as.numeric(logLik(ref)), "log-likelihood", shift = n * 1060 * log(2))
  r <- residuals(lm(y ~ x, d)) * 2^-1060
  v <- fit_variance_model(r)
  expect_scaled(coef(v), coef(fit_variance_model(r * 2^530 * 2^530)), "fit_variance_model()", shift = -2 * 1060 * log(2))
})
