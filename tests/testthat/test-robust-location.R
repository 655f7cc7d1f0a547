# Robust location of one sample (Huber's proposal 2, the biweight MM-estimate)
# and the converged scales beneath them, checked against MASS, robustbase and
# solutions of the estimating equations written here from their definitions.

# --- Test-side definitions ---------------------------------------------------
psi_hub <- function(x, k) pmin(pmax(x, -k), k)
rho_bw <- function(u) ifelse(abs(u) <= 1, 3 * u^2 - 3 * u^4 + u^6, 1)
beta_hub <- function(k) {
  integrate(function(z) psi_hub(z, k)^2 * dnorm(z), -Inf, Inf, rel.tol = 1e-13)$value
}
beta_bw <- function(c) {
  2 * (integrate(function(z) rho_bw(z / c) * dnorm(z), 0, c, rel.tol = 1e-13)$value +
         pnorm(c, lower.tail = FALSE))
}
# Relative residuals of the two scale equations at s.
eq_hub <- function(r, p, s, k, b = beta_hub(k)) sum(psi_hub(r / s, k)^2) / ((length(r) - p) * b) - 1
eq_bw <- function(r, p, s, c, b = beta_bw(c)) sum(rho_bw(r / (c * s))) / ((length(r) - p) * b) - 1
# The root of a scale equation by bisection-type search on a wide bracket,
# computed on residuals divided by `unit` and multiplied back.
root_scale <- function(eq, r, unit = 1) {
  rs <- r / unit
  hi <- 10 * max(abs(rs[is.finite(rs)]))
  uniroot(function(s) eq(rs, s), c(1e-8 * hi, hi), tol = 1e-15 * hi)$root * unit
}

# --- Converged scales: the equation holds where the fit says it converged ----

test_that("fit_biweight_scale() and fit_huber_scale() solve their equations at the returned scale", {
  set.seed(31)
  cc <- 1.547645
  k <- 1.5
  # Nearly equal residuals inside the cut-off: there the closed form of a
  # biweight step is exact only to about 1e-6.
  near_equal <- c(rep(0, 10), -3.48703571610872, 1.71954485206845, 0.147119637831631,
                  -1.999910148327, -0.93147772546382, -2.37591394955728, 1.1794146047485,
                  1.16116356869159, 1.03784465506197, 0.147286541759968, -1.45699478041282)
  cases <- list(
    list(r = c(rep(0, 12), 1:28 / 5), start = 0.5, unit = 1),     # many zeros, a solution
    list(r = near_equal, start = 3.602105, unit = 1),
    list(r = c(rnorm(30), 40, -55), start = 1e-6, unit = 1),      # steps that find no solution
    list(r = c(rnorm(30), 40, -55), start = 1e6, unit = 1),
    list(r = c(1e308, -1e308, 5e307, 1), start = NULL, unit = 1e307),
    list(r = rnorm(25) * 1e-300, start = NULL, unit = 1e-300),
    list(r = c(Inf, -Inf, rnorm(18)), start = NULL, unit = 1)
  )
  for (cs in cases) {
    bw <- fit_biweight_scale(cs$r, c = cc, start = cs$start)
    expect_true(bw$converged)
    expect_lt(abs(eq_bw(cs$r / cs$unit, 0, bw$scale / cs$unit, cc)), 1e-9)
    ref <- root_scale(function(r, s) eq_bw(r, 0, s, cc), cs$r, cs$unit)
    expect_lt(abs(bw$scale / ref - 1), 1e-9)
    hu <- fit_huber_scale(cs$r, k = k, start = cs$start, maxit = 2000L)
    expect_true(hu$converged)
    expect_lt(abs(eq_hub(cs$r / cs$unit, 0, hu$scale / cs$unit, k)), 1e-9)
    ref <- root_scale(function(r, s) eq_hub(r, 0, s, k), cs$r, cs$unit)
    expect_lt(abs(hu$scale / ref - 1), 1e-9)
  }
})

test_that("a scale fit that reports convergence has solved its equation (random residuals, zeros, starts)", {
  set.seed(32)
  cc <- 1.547645
  b <- beta_bw(cc)
  bh <- beta_hub(1.5)
  for (i in 1:150) {
    n <- sample(4:30, 1)
    zeros <- sample(0:(n %/% 2), 1)
    r <- c(rep(0, zeros), rexp(n - zeros) * sample(c(-1, 1), n - zeros, TRUE))
    start <- exp(runif(1, -6, 3))
    p <- sample(0:1, 1)
    bw <- fit_biweight_scale(r, c = cc, p = p, start = start)
    hu <- suppressWarnings(fit_huber_scale(r, p = p, start = start))
    expect_true(bw$converged)
    expect_lt(abs(eq_bw(r, p, bw$scale, cc, b)), 1e-9)
    if (hu$converged) expect_lt(abs(eq_hub(r, p, hu$scale, 1.5, bh)), 1e-9)
  }
})

test_that("a scale equation without a positive solution is an error that says why", {
  cases <- list(
    # 30 zeros of 40: the left side never exceeds 10 against 40 * 0.5
    list(quote(fit_biweight_scale(c(rep(0, 30), 1:10 / 5), start = 0.5)),
         "fit_biweight_scale\\(\\): 'r' has 30 zeros among 40 residuals; .*more than 20 are nonzero"),
    list(quote(fit_huber_scale(c(rep(0, 30), 1:5), start = 1)),
         "fit_huber_scale\\(\\): 'r' has 30 zeros among 35 residuals; .*more than 12.11 are nonzero"),
    list(quote(fit_biweight_scale(c(Inf, Inf, -Inf, 1, 2))),
         "fit_biweight_scale\\(\\): 'r' has 3 infinite residuals among 5; .*fewer than 2.5"),
    list(quote(fit_huber_scale(c(Inf, Inf, -Inf, Inf, 2), p = 1L)),
         "fit_huber_scale\\(\\): 'r' has 4 infinite residuals among 5; .*fewer than 1.384")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})
