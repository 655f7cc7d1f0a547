# Converged fits, each checked against an established R implementation of
# the same estimator (MASS, robustbase, nlme, stats) or against an
# independent numerical solution of its estimating equation.

# Test-side reference functions, written from the definitions.
psi_huber <- function(z, k) pmin(pmax(z, -k), k)
psi_biweight <- function(z, c) ifelse(abs(z) <= c, z * (1 - (z / c)^2)^2, 0)
rho_biweight <- function(u) ifelse(abs(u) <= 1, 3 * u^2 - 3 * u^4 + u^6, 1)
beta_biweight <- function(c) {
  integrate(function(z) rho_biweight(z / c) * dnorm(z), -Inf, Inf, rel.tol = 1e-13)$value
}
contaminated <- function(n, sd, out) c(rnorm(n, sd = sd), out)

test_that("fit_huber_scale() with p = 0 is the scale of MASS::hubers(mu = 0)", {
  set.seed(11)
  cases <- list(
    list(r = rnorm(30), k = 1.5),
    list(r = contaminated(60, 2, c(20, -25, 40)), k = 1.5),
    list(r = rt(200, df = 3), k = 1.345),
    list(r = contaminated(25, 0.1, 5), k = 2)
  )
  for (cs in cases) {
    fit <- fit_huber_scale(cs$r, k = cs$k)
    expect_true(fit$converged)
    ref <- MASS::hubers(cs$r, k = cs$k, mu = 0)$s
    # hubers stops once a step moves the scale by less than 1e-6 * s and
    # returns the scale before that step; the update contracts at a rate of
    # about one half, so its distance from the fixed point is a few 1e-6 * s.
    expect_lt(abs(fit$scale - ref), 1e-5 * ref)
    expect_equal(unname(coef(fit)), fit$scale)
  }
})

test_that("fit_biweight_scale() is the M-scale of robustbase::lmrob.S and a uniroot solve", {
  skip_if_not_installed("robustbase")
  set.seed(12)
  cases <- list(
    list(r = rnorm(50, sd = 2), c = 1.547645, p = 0L, start = NULL),
    list(r = contaminated(60, 2, c(15, 15, -20)), c = 1.547645, p = 0L, start = NULL),
    list(r = contaminated(80, 1, c(8, 9, -7, 12)), c = 2.5, p = 2L, start = NULL),
    list(r = rt(120, df = 2), c = 3, p = 3L, start = NULL),
    # a start far too small: most residuals are beyond the cut-off at first
    list(r = contaminated(60, 2, c(15, 15, -20)), c = 1.547645, p = 1L, start = 0.01)
  )
  for (cs in cases) {
    fit <- fit_biweight_scale(cs$r, c = cs$c, p = cs$p, start = cs$start)
    expect_true(fit$converged)
    n <- length(cs$r)
    bb <- beta_biweight(cs$c)
    # lmrob.S solves sum(rho(r / (c s))) / (n - p) = bb with its rho scaled
    # to a maximum of 1, like this package's; p is the number of columns of x.
    ctl <- robustbase::lmrob.control(psi = "bisquare", tuning.chi = cs$c, bb = bb)
    ref <- robustbase::lmrob.S(matrix(0, n, cs$p), cs$r, ctl, only.scale = TRUE)
    # lmrob.S iterates to a relative change of 1e-10 (scale.tol); bb comes
    # from numerical integration to 1e-13.
    expect_lt(abs(fit$scale / ref - 1), 1e-8)
    eq <- function(s) sum(rho_biweight(cs$r / (cs$c * s))) - (n - cs$p) * bb
    root <- uniroot(eq, c(1e-3, 100) * mad(cs$r), tol = 1e-14)$root
    expect_lt(abs(fit$scale / root - 1), 1e-9)
  }
})

test_that("the plain variance model is the gamma GLM with log link; vcov is the inverse observed information", {
  set.seed(13)
  n <- 300
  x <- seq(-1, 1, length.out = n)
  f <- gl(3, 1, n)
  cases <- list(
    list(X = matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")), eta = rep(0.7, n)),
    list(X = cbind("(Intercept)" = 1, x = x), eta = 0.5 + x),
    list(X = model.matrix(~ x + f), eta = -0.3 + 0.8 * x + c(0, 1, -0.5)[f])
  )
  for (cs in cases) {
    r <- rnorm(n, sd = exp(cs$eta / 2))
    fit <- fit_variance_model(r, cs$X)
    expect_true(fit$converged)
    ref <- glm(r^2 ~ cs$X - 1, family = Gamma(link = "log"),
               control = glm.control(epsilon = 1e-14, maxit = 100))
    # Both solve the same score equations; glm's IRLS is run to a relative
    # deviance change of 1e-14, so its coefficients are exact to ~1e-7.
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-7)
    # Observed information of the normal log-likelihood by finite differences.
    nll <- function(b) 0.5 * sum(drop(cs$X %*% b) + r^2 * exp(-drop(cs$X %*% b)))
    info <- optimHess(coef(fit), nll)
    expect_equal(unname(vcov(fit)), unname(solve(info)), tolerance = 1e-5)
  }
})

test_that("the information matrices are the Jacobian of their scores (factor 1 plain, 1/2 robust)", {
  set.seed(14)
  n <- 150
  X <- cbind(1, runif(n, -1, 1), rnorm(n))
  r <- rnorm(n, sd = 1.5)
  r[1:5] <- c(12, -9, 15, 8, -20)
  beta <- c(0.6, 0.3, -0.2)
  cases <- list(
    list(score = function(w) variance_score(X, w, r),
         info = function(w) variance_information(X, w, r), factor = 1),
    list(score = function(w) robust_variance_score(X, w, r, "huber"),
         info = function(w) robust_variance_information(X, w, r, "huber"), factor = 1 / 2),
    list(score = function(w) robust_variance_score(X, w, r, "biweight"),
         info = function(w) robust_variance_information(X, w, r, "biweight"), factor = 1 / 2)
  )
  at <- function(b) exp(-drop(X %*% b))
  h <- 1e-6
  for (cs in cases) {
    J <- sapply(seq_along(beta), function(j) {
      e <- replace(numeric(3), j, h)
      (cs$score(at(beta + e)) - cs$score(at(beta - e))) / (2 * h)
    })
    # central differences: O(h^2) error, plus O(h) from an observation that
    # may sit within h of Huber's kink
    expect_equal(J, -cs$factor * cs$info(at(beta)), tolerance = 1e-5)
  }
})

test_that("robust variance fits solve their estimating equations", {
  set.seed(15)
  n <- 400
  x <- runif(n, -1, 1)
  r <- rnorm(n, sd = exp((0.2 + 0.6 * x) / 2))
  r[1:8] <- r[1:8] * 10
  cases <- list(list(method = "huber", psi = function(z) psi_huber(z, 2.5)),
                list(method = "biweight", psi = function(z) psi_biweight(z, 6)))
  for (cs in cases) {
    # intercept alone: one equation in log sigma^2, solved by uniroot
    fit1 <- fit_variance_model(r, method = cs$method)
    expect_true(fit1$converged)
    eq <- function(b) sum(cs$psi(r * exp(-b / 2)) * r * exp(-b / 2) - 1)
    root <- uniroot(eq, c(-3, 5), tol = 1e-13)$root
    expect_equal(unname(coef(fit1)), root, tolerance = 1e-9)
    # with a slope: the independently written score vanishes at the fit
    X <- cbind(1, x)
    fit2 <- fit_variance_model(r, X, method = cs$method)
    expect_true(fit2$converged)
    z <- r * exp(-drop(X %*% coef(fit2)) / 2)
    expect_lt(max(abs(crossprod(X, cs$psi(z) * z - 1))), 1e-8 * n)
  }
})

test_that("the robust variance fits are biased low at the normal model by the documented factor", {
  # a^2 with E[psi(Z / a) Z / a] = 1, by integration and root finding
  bias <- function(psi) {
    m <- function(a) integrate(function(z) psi(z / a) * z / a * dnorm(z), -Inf, Inf, rel.tol = 1e-12)$value
    uniroot(function(a) m(a) - 1, c(0.5, 1.5), tol = 1e-13)$root^2
  }
  set.seed(16)
  n <- 2e5
  sigma2 <- 3
  r <- rnorm(n, sd = sqrt(sigma2))
  cases <- list(list(method = "huber", psi = function(z) psi_huber(z, 2.5), documented = 0.98700),
                list(method = "biweight", psi = function(z) psi_biweight(z, 6), documented = 0.81238))
  for (cs in cases) {
    a2 <- bias(cs$psi)
    expect_equal(a2, cs$documented, tolerance = 1e-5)
    fit <- fit_variance_model(r, method = cs$method)
    # the log variance has a standard error below sqrt(2.5 / n) = 0.0035 for
    # both families; 0.015 is more than four of them
    expect_lt(abs(unname(coef(fit)) - log(sigma2 * a2)), 0.015)
  }
})

test_that("a fit that runs out of iterations warns and says it did not converge", {
  set.seed(19)
  r <- contaminated(60, 2, c(20, -25))
  x <- seq(-1, 1, length.out = 62)
  cases <- list(
    list(run = function(m) fit_huber_scale(r, maxit = m), maxit = 2L),
    list(run = function(m) fit_biweight_scale(r, maxit = m), maxit = 1L),
    list(run = function(m) fit_variance_model(r, cbind(1, x), maxit = m), maxit = 1L),
    list(run = function(m) fit_variance_model(r, cbind(1, x), method = "biweight", maxit = m), maxit = 1L)
  )
  for (cs in cases) {
    expect_warning(fit <- cs$run(cs$maxit), "no convergence in [0-9]+ iterations")
    expect_false(fit$converged)
    expect_identical(fit$iterations, cs$maxit)
    expect_true(fit_again <- suppressWarnings(cs$run(200L))$converged)
  }
})

test_that("every fit reports an unconverged iteration by one warning of one shape", {
  set.seed(23)
  g <- factor(rep(c("a", "b", "c"), each = 12))
  y <- rnorm(36, as.integer(g))
  d <- data.frame(y = y, g = g, x = seq(-1, 1, length.out = 36))
  cases <- list(
    list(quote(fit_huber_scale(y, maxit = 1L)), "fit_huber_scale", "in 1 iterations \\(last change"),
    list(quote(fit_variance_model(y, cbind(1, d$x), maxit = 1L)), "fit_variance_model", "in 1 iterations"),
    list(quote(fit_hetero_lm(y ~ x, ~ g, data = d, maxit = 1L)), "fit_hetero_lm", "in 1 iterations"),
    list(quote(fit_group_effects(y, g, robust = "huber", maxit = 1L, tol = 1e-300)), "fit_group_effects",
         "of the robust fit in groups .a., .b., .c."),
    list(quote(fit_random_groups(y ~ g, data = d, maxit = 1L)), "fit_random_groups", "of the REML fit"))
  for (cs in cases) {
    seen <- character()
    fit <- withCallingHandlers(eval(cs[[1L]]), warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_length(seen, 1L)
    expect_match(seen, sprintf("^%s\\(\\): no convergence %s.*; the estimating equations do not hold at the returned value$",
                               cs[[2L]], cs[[3L]]), info = cs[[2L]])
    expect_false(all(fit$converged))
  }
})

test_that("the fits reject unusable arguments, naming function and argument", {
  cases <- list(
    list(quote(fit_huber_scale(c(1, 2, 3), k = -1)), "fit_huber_scale\\(\\): 'k'"),
    list(quote(fit_huber_scale(c(1, 2, 3), tol = 0)), "fit_huber_scale\\(\\): 'tol'"),
    list(quote(fit_biweight_scale(c(1, 2, 3), p = 3)), "fit_biweight_scale\\(\\): 'p'"),
    list(quote(fit_biweight_scale(rep(1, 5))), "fit_biweight_scale\\(\\): 'r'"),
    list(quote(fit_variance_model(1:4, cbind(1, 1:3))), "fit_variance_model\\(\\): 'X'"),
    list(quote(fit_variance_model(1:4, cbind(1, 1:4), method = "ols")), "fit_variance_model\\(\\): 'method'")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})
