# Score and information of the log-linear variance model, plain and robust.

random_design <- function(n, p) {
  X <- matrix(rnorm(n * p), n, p)
  w <- rexp(n)
  r <- rnorm(n, sd = 3) / sqrt(w)
  # standardized residuals exactly on and beyond the cut-offs
  if (n >= 8) {
    r[1:8] <- c(2.5, -2.5, 6, -6, 3, -7, 0, 2.5000000000000004) / sqrt(w[1:8])
  }
  list(X = X, w = w, r = r)
}

test_that("all four match ordered references on random inputs, blocks and tails included", {
  set.seed(20240611)
  # n around the row-block sizes (512, 16384 / p), p not a multiple of 2 or 4
  for (dims in list(c(1, 1), c(9, 3), c(511, 5), c(1031, 7), c(700, 33), c(2000, 40))) {
    d <- random_design(dims[1], dims[2])
    expect_bits(call_Call("score", d$X, d$w, d$r), ref_score(d$X, d$w, d$r))
    expect_bits(call_Call("Hessian", d$X, d$w, d$r), ref_hessian(d$X, d$w, d$r))
    for (m in c(1L, 2L)) {
      expect_bits(call_Call("scoreR", d$X, d$w, d$r, m), ref_scoreR(d$X, d$w, d$r, m))
      expect_bits(call_Call("HessianR", d$X, d$w, d$r, m), ref_hessianR(d$X, d$w, d$r, m))
    }
  }
})

test_that("information matrices are exactly symmetric", {
  set.seed(7)
  d <- random_design(3000, 23)
  for (H in list(call_Call("Hessian", d$X, d$w, d$r),
                 call_Call("HessianR", d$X, d$w, d$r, 1L),
                 call_Call("HessianR", d$X, d$w, d$r, 2L))) {
    expect_bits(H, t(H))
  }
})

test_that("psi and psi' at the cut-offs give the hand-worked values", {
  # one observation, X = 1, w = 1, so z = r: scoreR = psi*z - 1 and
  # HessianR = psi'*z^2 + psi*z
  cases <- list(
    list(m = 1L, z = 2.5, s = 5.25, h = 12.5),     # inside at the cut-off
    list(m = 1L, z = 3, s = 6.5, h = 7.5),         # psi 2.5, psi' 0
    list(m = 1L, z = -3, s = 6.5, h = 7.5),        # psi -2.5, psi' 0
    list(m = 2L, z = 0, s = -1, h = 0),
    list(m = 2L, z = 3, s = 65 / 16, h = 3.375),   # psi 27/16, psi' -3/16
    list(m = 2L, z = 6, s = -1, h = 0),            # psi = psi' = 0
    list(m = 2L, z = -6.5, s = -1, h = 0)
  )
  for (cs in cases) {
    expect_bits(call_Call("scoreR", matrix(1), 1, cs$z, cs$m), cs$s)
    expect_bits(call_Call("HessianR", matrix(1), 1, cs$z, cs$m), matrix(cs$h))
  }
  # a negative weight gives z = NaN: NaN under both families
  expect_true(is.nan(call_Call("HessianR", matrix(1), -1, 1, 1L)))
  expect_true(is.nan(call_Call("scoreR", matrix(1), -1, 1, 2L)))
})

test_that("p = 0, n = 0 and neutral observations", {
  X0 <- matrix(numeric(0), 4, 0)
  for (f in c("score", "Hessian", "scoreR", "HessianR")) {
    args <- list(X0, rep(1, 4), rep(2, 4))
    if (endsWith(f, "R")) args <- c(args, 1L)
    res <- do.call(call_Call, c(f, args))
    expect_identical(length(res), 0L)
    if (startsWith(f, "Hess")) expect_identical(dim(res), c(0L, 0L))
  }
  Xn <- matrix(numeric(0), 0, 2)
  expect_bits(call_Call("score", Xn, numeric(0), numeric(0)), c(0, 0))
  expect_bits(call_Call("Hessian", Xn, numeric(0), numeric(0)), matrix(0, 2, 2))
  expect_bits(call_Call("HessianR", Xn, numeric(0), numeric(0), 2L), matrix(0, 2, 2))
  # r = 0 or w = 0 adds -X to the score and nothing to H; r = w = 1 adds 0
  X <- matrix(c(0.3, -1.7, 2.1, 0.5, 4, -0.25), 3, 2)
  s <- call_Call("score", X, c(1, 0, 1), c(0, 5, 1))
  expect_bits(s, c((0 - 0.3) + 1.7, (0 - 0.5) - 4))
  expect_bits(call_Call("Hessian", X, c(1, 0, 5), c(0, 5, 0)), matrix(0, 2, 2))
  expect_bits(call_Call("scoreR", X, c(0, 0, 0), c(1, 2, 3), 2L), c(-0.3 + 1.7 - 2.1, -0.5 - 4 + 0.25))
})

test_that("method codes other than 1 and 2 select psi = psi' = 0", {
  X <- matrix(c(0.3, -1.7, 2.1, 0.5, 4, -0.25), 3, 2)
  for (m in c(0L, 3L, -1L, NA_integer_)) {
    expect_bits(call_Call("scoreR", X, c(1, 2, 3), c(1, -1, 9), m),
                c(ordered_sum(-X[, 1]), ordered_sum(-X[, 2])))
    expect_bits(call_Call("HessianR", X, c(1, 2, 3), c(1, -1, 9), m), matrix(0, 2, 2))
  }
  # a non-finite z times psi = 0 is NaN
  expect_true(all(is.nan(call_Call("HessianR", X, c(1, 2, 3), c(Inf, 1, 1), 3L))))
})

test_that("Newton steps converge to the Gamma log-link fit of r^2", {
  set.seed(11)
  n <- 4000
  X <- cbind(1, rnorm(n), runif(n))
  beta_true <- c(0.5, -0.8, 1.2)
  r <- rnorm(n, sd = exp(drop(X %*% beta_true) / 2))
  beta <- c(0, 0, 0)
  for (it in 1:50) {
    w <- exp(-drop(X %*% beta))
    step <- solve(call_Call("Hessian", X, w, r), call_Call("score", X, w, r))
    beta <- beta + step
    if (max(abs(step)) < 1e-12) break
  }
  fit <- glm(r^2 ~ X - 1, family = Gamma(link = "log"),
             control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(beta, unname(coef(fit)), tolerance = 1e-8)
})

test_that("bad inputs are refused with messages naming the argument", {
  X <- matrix(1, 3, 2)
  cases <- list(
    list("score", list(X, c(1, 1, 1), 1:3), "score: 'r' is an integer vector; a double vector is expected"),
    list("Hessian", list(1:6, c(1, 1, 1), c(1, 1, 1)), "Hessian: 'X' is an integer vector; a double matrix is expected"),
    list("Hessian", list(matrix(1, 2, 2), c(1, 1, 1), c(1, 1, 1)),
         "Hessian: 'X' has 4 elements; at least 6 are expected (length(r) x ncol(X))"),
    list("score", list(X, c(1, 1), c(1, 1, 1)), "score: 'w' has 2 elements; at least 3 are expected"),
    list("scoreR", list(X, c(1, 1, 1), c(1, 1, 1), integer(0)),
         "scoreR: 'method' is an integer vector of length 0; an integer scalar is expected"),
    list("HessianR", list(X, c(1, 1, 1), c(1, 1, 1), 1), "HessianR: 'method' is a double vector of length 1; an integer scalar is expected"),
    list("HessianR", list(X, list(1, 1, 1), c(1, 1, 1), 1L), "HessianR: 'w' is a list vector; a double vector is expected")
  )
  for (cs in cases) {
    expect_error(do.call(call_Call, c(cs[[1]], cs[[2]])), cs[[3]], fixed = TRUE)
  }
})
