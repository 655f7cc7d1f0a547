# Robust weights, scale updates, objective and variance factor.

r5 <- c(-3, -1, 0.5, 2, 4)

# --- References ------------------------------------------------------------
# Small R versions that take the operations in the library's documented order
# (R arithmetic is IEEE double without contraction; x^6 is C's pow), used for
# bit-exact checks on random inputs.
ref_beta_H <- function(k) {
  k2 <- k * k
  pchisq(k2, 3) + (1 - pchisq(k2, 1)) * k2
}
ref_beta_B <- function(cc) {
  c2 <- cc * cc
  c4 <- ((cc * cc) * cc) * cc
  c6 <- ((((cc * cc) * cc) * cc) * cc) * cc
  (3 / c2) * pchisq(c2, 3) - 9 * pchisq(c2, 5) / c4 + 15 * pchisq(c2, 7) / c6 +
    2 * (1 - pnorm(cc))
}
ref_huberscale <- function(r, p, s, k) {
  lo <- s * (-k)
  hi <- s * k
  A <- 0
  for (v in r) {
    if (lo > v) v <- lo else if (v > hi) v <- hi
    A <- v * v + A
  }
  A / ((length(r) - p) * ref_beta_H(k))
}
ref_tukey_parts <- function(r, p, s, cc) {
  m <- 0; A2 <- 0; A4 <- 0; A6 <- 0
  for (v in r) {
    if (isTRUE(abs(v) > s * cc)) {
      m <- m + 1
    } else {
      y <- v / cc
      A6 <- A6 + y^6
      A4 <- A4 + y^4 * (-3)
      A2 <- A2 + (y * y) * 3
    }
  }
  q <- A4 / A6
  g <- A2 / A6 - (q * q) * (1 / 3)
  h <- (m - (length(r) - p) * ref_beta_B(cc)) / A6 - (A2 * A4) / (3 * A6 * A6) +
    (2 * A4 * A4 * A4) / (27 * A6 * A6 * A6)
  D <- h * h * 0.25 + g * g * g / 27
  suppressWarnings(list(A4 = A4, A6 = A6, D = D,
                        lo = sqrt(D) - h * 0.5, hi = h * 0.5 + sqrt(D)))
}
ref_tukeyscale <- function(r, p, s, cc) {
  q <- ref_tukey_parts(r, p, s, cc)
  z <- q$lo^0.3333333333333333 - q$hi^0.3333333333333333
  suppressWarnings(1 / sqrt(z - q$A4 / (3 * q$A6)))
}
ref_robustobj <- function(r, s, cc, method) {
  R <- 0
  for (v in r) {
    out <- abs(v) > s * cc
    x <- v / s
    term <- if (method == 1) {
      if (out) cc * abs(x) - (cc * cc) * 0.5 else (x * x) * 0.5
    } else {
      u <- v / (cc * s)
      t <- 1 - u * u
      if (out) 1 else (1 - t * t)^3
    }
    R <- R + term
  }
  sqrt(R)
}
ref_robustvar <- function(r, p, cc, s, method) {
  n <- length(r)
  dpsi <- function(v) {
    u <- v / (cc * s)
    if (abs(v / s) > cc) 0 else if (method == 1) 1 else (1 - 6 * (u * u)) + 5 * u^4
  }
  psi2 <- function(v) {
    x <- v / s
    u <- v / (cc * s)
    t <- 1 - u * u
    if (method == 1) {
      if (abs(x) > cc) cc * cc else (v * v) / (s * s)
    } else {
      if (abs(x) > cc) 0 else ((t * t) * x) * ((t * t) * x)
    }
  }
  D <- 0; E <- 0; S <- 0
  for (v in r) { D <- D + dpsi(v); E <- E + psi2(v) }
  d <- D / n
  e <- E / ((n - p) * d * d)
  for (v in r) S <- S + (dpsi(v) - d) * (dpsi(v) - d)
  K <- 1 + (p / n) * (S / (n * d * d))
  K * K * e
}

# Independent statistical references: expectations under N(0, 1) by quadrature.
psi_H <- function(z, k) pmin(pmax(z, -k), k)
rho_B <- function(u) ifelse(abs(u) <= 1, 1 - (1 - u^2)^3, 1)
int_beta_H <- function(k) integrate(function(z) psi_H(z, k)^2 * dnorm(z), -Inf, Inf,
                                    rel.tol = 1e-12)$value
int_beta_B <- function(cc) {
  2 * (integrate(function(z) rho_B(z / cc) * dnorm(z), 0, cc, rel.tol = 1e-12)$value +
         integrate(dnorm, cc, Inf, rel.tol = 1e-12)$value)
}

# --- Weights -----------------------------------------------------------------

test_that("Huber weights: ties and NaN inside, outside k/|r/s|, s = 0 and NaN constants", {
  cases <- list(
    # on the bound s*k = 1.5 is inside; 2*s*k gives 0.5
    list(r = c(1.5, -1.5, 3, -3, 0), s = 0.5, k = 3, w = c(1, 1, 0.5, 0.5, 1)),
    # NaN residual fails the test
    list(r = c(NaN, NA, 4), s = 1, k = 2, w = c(1, 1, 0.5)),
    # zero scale: k divided by an infinite quotient, a zero residual stays inside
    list(r = c(0, neg_zero(), 2, -Inf), s = 0, k = 1.5, w = c(1, 1, 0, 0)),
    list(r = r5, s = NaN, k = 1.5, w = rep(1, 5)),
    list(r = r5, s = 1, k = NaN, w = rep(1, 5))
  )
  for (cs in cases) {
    n <- length(cs$r)
    out <- call_C("Huber", cs$r, rep(NaN, n), n, cs$s, cs$k)
    expect_bits(out[[2]], cs$w)
    expect_identical(out[c(1, 3, 4, 5)], list(cs$r, n, cs$s, cs$k))
  }
})

test_that("Huber fills a NaN-prefilled output and writes nothing for n <= 0", {
  set.seed(11)
  r <- rnorm(50, sd = 3)
  out <- call_C("Huber", r, rep(NaN, 50), 50L, 1.3, 1.345)
  expect_false(anyNA(out[[2]]))
  expect_identical(out[[1]], r)
  for (n in c(0L, -1L, -.Machine$integer.max)) {
    out <- call_C("Huber", r, rep(NaN, 50), n, 1.3, 1.345)
    expect_true(all(is.nan(out[[2]])))
  }
})

test_that("Huber weights equal MASS::psi.huber away from ties", {
  set.seed(1)
  r <- rnorm(500, sd = 4)
  for (s in c(0.7, 2)) for (k in c(1.345, 2.5)) {
    expect_bits(call_C("Huber", r, numeric(500), 500L, s, k)[[2]],
                MASS::psi.huber(r / s, k))
  }
  x <- rnorm(500, sd = 4)
  expect_bits(call_Call("HuberWeight", x), MASS::psi.huber(x, 2.5))
})

test_that("HuberWeight uses k = 2.5 on the values as given", {
  x <- c(2.5, -2.5, -5, Inf, -Inf, NaN, 0, neg_zero(), 10)
  expect_bits(call_Call("HuberWeight", x), c(1, 1, 0.5, 0, 0, 1, 1, 1, 0.25))
  expect_bits(call_Call("HuberWeight", numeric(0)), numeric(0))
})

test_that("TukeyWeight: tie and NaN outside, 9/16 at half the cut-off, s*c <= 0", {
  r <- c(0, neg_zero(), 1.5, -1.5, 3, -3, 4, NaN, Inf)
  expect_bits(call_Call("TukeyWeight", r, 1, 3), c(1, 1, 9 / 16, 9 / 16, 0, 0, 0, 0, 0))
  for (sc in list(c(0, 3), c(-1, 3), c(1, -3), c(NaN, 3), c(1, NaN))) {
    expect_bits(call_Call("TukeyWeight", r, sc[1], sc[2]), rep(0, length(r)))
  }
  expect_bits(call_Call("TukeyWeight", numeric(0), 1, 3), numeric(0))
})

test_that("TukeyWeight depends on s and c only through s*c and matches psi.bisquare", {
  set.seed(2)
  r <- rnorm(400, sd = 5)
  w <- call_Call("TukeyWeight", r, 2, 3)
  expect_bits(call_Call("TukeyWeight", r, 3, 2), w)
  expect_bits(call_Call("TukeyWeight", r, 6, 1), w)
  expect_equal(w, MASS::psi.bisquare(r / 2, 3), tolerance = 1e-13)
})

# --- Scale estimates -----------------------------------------------------------

test_that("Huberscale: worked example and degenerate cases", {
  expect_bits(call_Call("Huberscale", r5, 1L, 1, 1.5), 8 / (4 * ref_beta_H(1.5)))
  expect_equal(call_Call("Huberscale", r5, 1L, 1, 1.5), 2.57, tolerance = 0.002)
  # a NaN scale clips nothing: 30.25 is the plain sum of squares
  expect_bits(call_Call("Huberscale", r5, 1L, NaN, 1.5), 30.25 / (4 * ref_beta_H(1.5)))
  cases <- list(
    list(r = c(r5[1:4], NaN), p = 1L, k = 1.5, out = NaN),
    list(r = r5, p = 5L, k = 1.5, out = Inf),          # n = p, A > 0
    list(r = c(0, 0), p = 2L, k = 1.5, out = NaN),     # n = p, A = 0
    list(r = r5, p = 1L, k = 0, out = NaN),            # beta = 0, A = 0
    list(r = numeric(0), p = 3L, k = 1.5, out = neg_zero()),
    list(r = numeric(0), p = -3L, k = 1.5, out = 0),
    list(r = numeric(0), p = 0L, k = 1.5, out = NaN)
  )
  for (cs in cases) expect_bits(call_Call("Huberscale", cs$r, cs$p, 1, cs$k), cs$out)
})

test_that("Huberscale is consistent: beta_H recovered from its output is E[psi_H(Z)^2]", {
  set.seed(3)
  r <- runif(40, -1, 1)
  A <- ordered_sum(r * r)
  for (k in c(1, 1.345, 1.5, 2.5)) {
    beta <- A / (38 * call_Call("Huberscale", r, 2L, 1, k))   # all inside
    expect_equal(beta, int_beta_H(k), tolerance = 1e-9)
  }
  expect_equal(int_beta_H(1.5), 0.78, tolerance = 0.01)
})

test_that("Huberscale matches an ordered reference bit for bit on random input", {
  set.seed(4)
  for (i in 1:30) {
    n <- sample(1:60, 1)
    r <- rnorm(n, sd = 3)
    s <- runif(1, 0.2, 3)
    k <- runif(1, 0.5, 3)
    p <- sample(0:3, 1)
    expect_bits(call_Call("Huberscale", r, p, s, k), ref_huberscale(r, p, s, k))
  }
})

test_that("Tukeyscale: worked examples and NaN cases", {
  s_new <- call_Call("Tukeyscale", c(0.3, 1, -2), 1L, 2, 1.5)
  expect_equal(s_new, 2.20, tolerance = 0.005)
  expect_true(all(abs(c(0.3, 1, -2)) <= 1.5 * s_new))
  expect_equal(ordered_sum(rho_B(c(0.3, 1, -2) / (1.5 * s_new))), 2 * int_beta_B(1.5),
               tolerance = 1e-9)
  expect_equal(int_beta_B(1.5), 0.51, tolerance = 0.01)
  cases <- list(
    list(r = r5, s = 1, c = 1.5),               # m = 3 > 4 beta: t < 0
    list(r = c(5, -6), s = 1, c = 1.5),         # nothing inside: A6 = 0
    list(r = numeric(0), s = 1, c = 1.5),
    list(r = c(0.3, NaN, -2), s = 2, c = 1.5)   # a NaN residual is inside
  )
  for (cs in cases) expect_bits(call_Call("Tukeyscale", cs$r, 1L, cs$s, cs$c), NaN)
  # a NaN scale puts every observation inside, as an infinite one does
  expect_bits(call_Call("Tukeyscale", r5, 1L, NaN, 1.5),
              call_Call("Tukeyscale", r5, 1L, Inf, 1.5))
  expect_false(is.nan(call_Call("Tukeyscale", r5, 1L, Inf, 1.5)))
})

test_that("Tukeyscale solves the biweight scale equation with beta_B = E[rho_B(Z/c)]", {
  set.seed(5)
  # all inside, and still inside at the new scale
  for (cc in c(1.547645, 2, 3, 4.685)) {
    r <- runif(30, -1, 1)
    s_new <- call_Call("Tukeyscale", r, 2L, 10, cc)
    expect_true(all(abs(r) <= cc * s_new))
    expect_equal(ordered_sum(rho_B(r / (cc * s_new))) / 28, int_beta_B(cc), tolerance = 1e-9)
  }
  # c = 1.547645 is the constant for a breakdown point of one half
  expect_equal(int_beta_B(1.547645), 0.5, tolerance = 1e-6)
  # outside observations add 1 each and keep their first classification
  r <- c(rnorm(20), 60, -80)
  s_new <- call_Call("Tukeyscale", r, 1L, 1, 4.685)
  inside <- abs(r) <= 4.685
  expect_true(all(abs(r[inside]) <= 4.685 * s_new))
  expect_equal(ordered_sum(rho_B(r[inside] / (4.685 * s_new))) + 2, 21 * int_beta_B(4.685),
               tolerance = 1e-9)
})

test_that("Tukeyscale takes pow's NaN for a negative cube-root base", {
  # Equal |r| make g zero in exact arithmetic; with (n - p) beta_B = n the
  # exact root is t = (c/v)^2, i.e. s_new = v/c, but rounding leaves one base
  # of Cardano's formula slightly negative.
  cc <- 0x1.8c327622e7bfap+0        # beta_B(cc) rounds to 0.5
  v <- 0x1.c9ebee0337682p-7
  r <- c(v, -v)
  expect_identical(ref_beta_B(cc), 0.5)
  parts <- ref_tukey_parts(r, -2L, 100, cc)
  expect_true(parts$D >= 0 && min(parts$lo, parts$hi) < 0)
  expect_equal(sum(rho_B(r / (cc * (v / cc)))), 4 * 0.5)
  expect_bits(call_Call("Tukeyscale", r, -2L, 100, cc), NaN)
})

test_that("Tukeyscale matches an ordered reference bit for bit on random input", {
  set.seed(6)
  finite <- 0
  for (i in 1:40) {
    n <- sample(3:60, 1)
    r <- rnorm(n)
    s <- runif(1, 0.5, 3)
    cc <- runif(1, 1.5, 5)
    p <- sample(0:2, 1)
    got <- call_Call("Tukeyscale", r, p, s, cc)
    expect_bits(got, ref_tukeyscale(r, p, s, cc))
    finite <- finite + is.finite(got)
  }
  expect_gt(finite, 20)
})

# --- Objective and variance ------------------------------------------------------

test_that("Robustobj: worked examples, ties, empty input and other method codes", {
  expect_bits(call_Call("Robustobj", r5, 1, 1.5, 1L), sqrt(43 / 4))
  expect_equal(call_Call("Robustobj", r5, 1, 1.5, 2L), sqrt(3 + (56 / 81)^3 + (17 / 81)^3),
               tolerance = 1e-14)
  # the biweight term is (1 - w_B)^3, (7/16)^3 at u = 1/2, not rho_B(1/2) = 37/64
  expect_bits(call_Call("Robustobj", 0.75, 1, 1.5, 2L), sqrt(343 / 4096))
  # on the cut-off: c^2/2 and 1
  expect_bits(call_Call("Robustobj", -1.5, 1, 1.5, 1L), sqrt(1.125))
  expect_bits(call_Call("Robustobj", -1.5, 2, 0.75, 2L), 1)
  for (m in list(0L, 3L, -1L, NA_integer_)) expect_bits(call_Call("Robustobj", r5, 1, 1.5, m), 0)
  for (m in 1:3) expect_bits(call_Call("Robustobj", numeric(0), 1, 1.5, m), 0)
  for (m in 1:2) expect_bits(call_Call("Robustobj", c(1, NaN), 1, 1.5, m), NaN)
})

test_that("Robustvar: worked example, cut-off side, and NaN cases", {
  expect_bits(call_Call("Robustvar", r5, 1L, 1.5, 1, 1L), 169 / 8)
  # a residual beyond the cut-off adds c^2 and d^2 whatever its size
  expect_bits(call_Call("Robustvar", c(-300, r5[-1]), 1L, 1.5, 1, 1L), 169 / 8)
  for (m in list(0L, 3L, NA_integer_)) expect_bits(call_Call("Robustvar", r5, 1L, 1.5, 1, m), NaN)
  for (m in list(1L, 2L, 3L, NA_integer_)) {
    expect_bits(call_Call("Robustvar", numeric(0), 1L, 1.5, 1, m), NaN)
  }
  expect_bits(call_Call("Robustvar", c(5, -6, 7), 1L, 1.5, 1, 1L), NaN)   # all outside
})

test_that("Robustvar approaches the asymptotic variance E[psi^2]/E[psi']^2", {
  set.seed(7)
  y <- rnorm(2e4)
  k <- 1.345
  v_H <- int_beta_H(k) / (2 * pnorm(k) - 1)^2
  expect_equal(call_Call("Robustvar", y, 1L, k, 1, 1L), v_H, tolerance = 0.02)
  cc <- 4.685
  psi_B <- function(z) z * (1 - (z / cc)^2)^2
  dpsi_B <- function(z) 1 - 6 * (z / cc)^2 + 5 * (z / cc)^4
  num <- 2 * integrate(function(z) psi_B(z)^2 * dnorm(z), 0, cc, rel.tol = 1e-12)$value
  den <- 2 * integrate(function(z) dpsi_B(z) * dnorm(z), 0, cc, rel.tol = 1e-12)$value
  expect_equal(call_Call("Robustvar", y, 1L, cc, 1, 2L), num / den^2, tolerance = 0.02)
  expect_equal(num / den^2, 1 / 0.95, tolerance = 0.001)   # 95% efficiency
})

test_that("Robustobj and Robustvar match ordered references bit for bit", {
  set.seed(8)
  for (i in 1:30) {
    n <- sample(2:60, 1)
    r <- rnorm(n, sd = 2)
    s <- runif(1, 0.5, 2)
    cc <- runif(1, 1, 5)
    p <- sample(0:3, 1)
    for (m in 1:2) {
      expect_bits(call_Call("Robustobj", r, s, cc, m), ref_robustobj(r, s, cc, m))
      expect_bits(call_Call("Robustvar", r, p, cc, s, m), ref_robustvar(r, p, cc, s, m))
    }
  }
})

# --- Argument checks and protection ------------------------------------------------

test_that("arguments of the wrong kind or length are refused with a message", {
  cases <- list(
    list("HuberWeight", list(1:3), "HuberWeight: 'x' is an integer vector; a double vector is expected"),
    list("HuberWeight", list(NULL), "HuberWeight: 'x' is NULL; a double vector is expected"),
    list("TukeyWeight", list(r5, numeric(0), 1), "TukeyWeight: 's' is a double vector of length 0; a double scalar is expected"),
    list("TukeyWeight", list(r5, 1, 3L), "TukeyWeight: 'c' is an integer vector of length 1; a double scalar is expected"),
    list("Huberscale", list(r5, 1, 1, 1.5), "Huberscale: 'p' is a double vector of length 1; an integer scalar is expected"),
    list("Huberscale", list(r5, integer(0), 1, 1.5), "Huberscale: 'p' is an integer vector of length 0; an integer scalar is expected"),
    list("Huberscale", list(r5, NA_integer_, 1, 1.5), "Huberscale: length(r) - 'p' is 2147483653; the degrees of freedom must fit in an integer"),
    list("Huberscale", list(r5, 1L, 1, list(1.5)), "Huberscale: 'k' is a list vector of length 1; a double scalar is expected"),
    list("Tukeyscale", list(r5, 1L, numeric(0), 1.5), "Tukeyscale: 's' is a double vector of length 0; a double scalar is expected"),
    list("Tukeyscale", list("a", 1L, 1, 1.5), "Tukeyscale: 'r' is a character vector; a double vector is expected"),
    list("Tukeyscale", list(r5, -.Machine$integer.max, 1, 1.5), "Tukeyscale: length(r) - 'p' is 2147483652; the degrees of freedom must fit"),
    list("Robustobj", list(r5, 1, 1.5, 1), "Robustobj: 'method' is a double vector of length 1; an integer scalar is expected"),
    list("Robustobj", list(r5, 1, numeric(0), 1L), "Robustobj: 'c' is a double vector of length 0; a double scalar is expected"),
    list("Robustvar", list(r5, 1L, 1.5, 1, "1"), "Robustvar: 'method' is a character vector of length 1; an integer scalar is expected"),
    list("Robustvar", list(r5, 1L, 1.5, NULL, 1L), "Robustvar: 's' is NULL of length 0; a double scalar is expected"),
    list("Robustvar", list(r5, NA_integer_, 1.5, 1, 1L), "Robustvar: length(r) - 'p' is 2147483653; the degrees of freedom must fit")
  )
  for (cs in cases) {
    expect_error(do.call(call_Call, c(cs[[1]], cs[[2]])), cs[[3]], fixed = TRUE)
  }
})
