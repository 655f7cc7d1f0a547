# fit_variance_model(): convergence that means the estimating equation
# holds, errors that name the argument at fault, the formula form and the
# likelihood methods, and the robust equations made consistent at the
# normal model. References are written here from the definitions, or are
# stats::glm().

psi_ref <- list(huber = function(z) pmin(pmax(z, -2.5), 2.5),
                biweight = function(z) ifelse(abs(z) <= 6, z * (1 - (z / 6)^2)^2, 0))
# the robust score sum((psi(z) z - 1) x), z = r / (a sigma)
score_ref <- function(b, r, X, method, a2 = 1) {
  z <- r * exp(-drop(X %*% b) / 2) / sqrt(a2)
  drop(crossprod(X, psi_ref[[method]](z) * z - 1))
}
# a^2 with E[psi(Z / a) Z / a] = 1, by integration and root finding
consistency_ref <- function(method) {
  m <- function(a) integrate(function(z) psi_ref[[method]](z / a) * z / a * dnorm(z), -Inf, Inf,
                             rel.tol = 1e-13, subdivisions = 1000L)$value
  uniroot(function(a) m(a) - 1, c(0.5, 1.5), tol = 1e-15)$root^2
}
# contaminated residuals with a log-linear variance trend (as in
# tools/robust-convergence.R)
contaminated_trend <- function(seed, n = 30) {
  set.seed(seed)
  x <- seq(0, 1, length.out = n)
  r <- rnorm(n, sd = exp((0.5 + 2 * x) / 2))
  bad <- sample(n, rbinom(1, n, 0.15))
  r[bad] <- r[bad] * runif(length(bad), 5, 30)
  list(r = r, X = cbind("(Intercept)" = 1, x = x))
}

test_that("a biweight fit that stalled and claimed convergence now reaches the root", {
  r <- c(-1, 0.5, -3.7, 11.8, 4, 100, 16.1, 40.3)
  X <- cbind(1, x = 1:8)
  fit <- fit_variance_model(r, X, "biweight")
  expect_true(fit$converged)
  expect_lt(max(abs(score_ref(coef(fit), r, X, "biweight"))), 1e-8)
  # the root that the review found by starting next to it
  expect_equal(unname(coef(fit)), c(-1.822738, 1.541254), tolerance = 1e-6)
})

test_that("robust fits claim convergence only where their equation holds", {
  # seeds at which the former line search ran out of halvings and reported
  # convergence with a biweight score of 0.7 to 16
  for (seed in c(1, 8, 13, 33, 40)) {
    d <- contaminated_trend(seed)
    for (method in c("huber", "biweight")) {
      fit <- fit_variance_model(d$r, d$X, method)
      expect_true(fit$converged, label = sprintf("seed %d, %s", seed, method))
      expect_lt(max(abs(score_ref(coef(fit), d$r, d$X, method))), 1e-6)
      expect_lt(max(abs(fit$score)), 1e-6)
    }
  }
})

test_that("where no root exists the fit says so, with finite coefficients", {
  # residuals a decade apart: at any scale at most two standardized
  # residuals lie where psi(z) z is large (it peaks at 16/3 for z^2 = 12),
  # so sum(psi(z) z) - 10 < 0 for every log variance
  r <- 10^(0:9) * rep(c(1, -1), 5)
  expect_warning(fit <- fit_variance_model(r, method = "biweight"), "no convergence")
  expect_false(fit$converged)
  expect_true(all(is.finite(coef(fit))))
})

test_that("unusable data are errors that name the argument at fault", {
  g <- c(1, 1, 1, 0, 0, 0)
  cases <- list(
    list(quote(fit_variance_model(rep(0, 10))), "'r' is 0 everywhere"),
    list(quote(fit_variance_model(c(1, -1, Inf))), "'r' has 1 infinite value"),
    list(quote(fit_variance_model(c(1, -1, NA))), "'r' has 1 missing value"),
    list(quote(fit_variance_model(1:4, cbind(1, c(1, NA, 3, 4)))), "'X' column 'X2' has 1 missing value"),
    list(quote(fit_variance_model(1:4, cbind(1, x = c(1, Inf, 3, 4)))), "'X' column 'x' has 1 infinite value"),
    list(quote(fit_variance_model(1:4, cbind(a = rep(1, 4), b = 2))), "'X' gives a design of rank 1 with 2 columns \\(aliased: 'b'\\)"),
    # zero residuals in the whole group of g = 1: its variance goes to 0
    list(quote(fit_variance_model(c(0, 0, 0, 1, 2, -1), cbind(1, g))), "'r' is 0 in 3 of 6 rows"),
    list(quote(fit_variance_model(c(0, 0, 0, 1, 2, -1), cbind(1, g), "biweight")), "'r' is 0 in 3 of 6 rows"),
    list(quote(fit_variance_model(1:4, method = "ols")), "'method' is \"ols\""),
    list(quote(fit_variance_model(1:4, method = "huber", consistent = NA)), "'consistent' is"),
    list(quote(fit_variance_model(1:4, start = c(0, 1))), "'start' has 2 elements"),
    list(quote(fit_variance_model(r ~ x, cbind(1, 1:4), data = data.frame(r = 1:4, x = 1:4))), "'X' is given with a formula"),
    list(quote(fit_variance_model(1:4, data = data.frame(x = 1:4))), "'r' is an integer vector")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), paste0("^fit_variance_model\\(\\): ", cs[[2]]), label = deparse(cs[[1]]))
  }
})

test_that("columns without names are named by position", {
  set.seed(5)
  r <- rnorm(20)
  x <- rnorm(20)
  cases <- list(list(X = cbind(1, x), names = c("X1", "x")),
                list(X = cbind(1, rnorm(20)), names = c("X1", "X2")),
                list(X = matrix(1, 20, 1), names = "X1"))
  for (cs in cases) {
    fit <- fit_variance_model(r, cs$X)
    expect_identical(names(coef(fit)), cs$names)
    expect_identical(rownames(vcov(fit)), cs$names)
  }
})

test_that("the formula form is the gamma GLM, with its log-likelihood, AIC, BIC and predictions", {
  set.seed(6)
  n <- 120
  d <- data.frame(x = runif(n, -1, 1), f = gl(3, 40, labels = c("p", "q", "s")))
  d$r <- rnorm(n, sd = exp((0.3 + 0.9 * d$x + c(0, 0.8, -0.4)[d$f]) / 2))
  d$r[c(4, 50)] <- NA
  d$x[7] <- NA
  fit <- fit_variance_model(r ~ x + f, data = d, subset = x > -0.9)
  keep <- with(d, !is.na(r) & !is.na(x) & x > -0.9)
  ref <- glm(r^2 ~ x + f, family = Gamma(link = "log"), data = d[keep, ],
             control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_true(fit$converged)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-7)
  expect_identical(nobs(fit), sum(keep))
  # the same fit from the matrix form
  expect_equal(unname(coef(fit_variance_model(d$r[keep], model.matrix(~ x + f, d[keep, ])))),
               unname(coef(fit)), tolerance = 1e-12)
  # the normal log-likelihood of the residuals at the GLM's variances
  sigma2 <- exp(drop(model.matrix(ref) %*% coef(ref)))
  ll <- sum(dnorm(d$r[keep], 0, sqrt(sigma2), log = TRUE))
  expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), 4L)
  expect_equal(AIC(fit), -2 * ll + 2 * 4, tolerance = 1e-10)
  expect_equal(BIC(fit), -2 * ll + log(sum(keep)) * 4, tolerance = 1e-10)
  new <- data.frame(x = c(-0.5, 0, 0.7), f = c("s", "p", "q"))
  expect_equal(unname(predict(fit, new)), unname(predict(ref, new, type = "response")), tolerance = 1e-7)
  expect_equal(unname(predict(fit, new, type = "link")), unname(predict(ref, new, type = "link")), tolerance = 1e-7)
  expect_equal(unname(predict(fit)), unname(fitted(ref)), tolerance = 1e-7)
  # matrix fits predict from a matrix with the columns of X
  X <- model.matrix(~ x + f, d[keep, ])
  mfit <- fit_variance_model(d$r[keep], X)
  expect_equal(unname(predict(mfit, X[1:3, ])), unname(fitted(ref)[1:3]), tolerance = 1e-7)
  expect_error(predict(mfit, X[, 1:2]), "^predict\\(\\): 'newdata' gives 2 columns")
  expect_error(logLik(fit_variance_model(d$r[keep], method = "huber")), "no likelihood")
})

test_that("the consistency factors are those of the normal model, and consistent fits are unbiased", {
  for (method in c("huber", "biweight")) {
    expect_equal(vekra:::variance_consistency[[method]], consistency_ref(method), tolerance = 1e-9)
  }
  # no intercept: the factor enters through the weights for any design
  set.seed(7)
  n <- 1e5
  X <- cbind(u = runif(n, 1, 2), v = runif(n, -1, 1))
  gamma <- c(0.8, -0.6)
  r <- rnorm(n, sd = exp(drop(X %*% gamma) / 2))
  for (method in c("huber", "biweight")) {
    fit <- fit_variance_model(r, X, method, consistent = TRUE)
    expect_true(fit$consistent)
    se <- sqrt(diag(vcov(fit)))
    expect_lt(max(abs((coef(fit) - gamma) / se)), 4)
    # it solves the equation in r / (a sigma)
    expect_lt(max(abs(score_ref(coef(fit), r, X, method, consistency_ref(method)))), 1e-6)
    raw <- fit_variance_model(r, X, method)
    expect_false(raw$consistent)
    expect_lt(max(abs(raw$score)), 1e-6)
  }
  # with biweight and no correction the fitted variances are 18.8% low:
  # far outside the standard errors
  expect_gt(max(abs((coef(raw) - gamma) / sqrt(diag(vcov(raw))))), 10)
})
