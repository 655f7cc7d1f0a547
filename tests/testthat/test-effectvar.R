# Variances of sum-to-zero effect estimates and two-sample pair covariances.

test_that("worked examples", {
  expect_bits(call_Call("betavar", matrix(0, 0, 0), numeric(0), 1, 1L), 0)
  expect_bits(call_Call("betavar", matrix(0, 1, 0), numeric(0), c(1, 1), 2L), c(0.5, 0.5))
  expect_bits(call_Call("Rbetavar", matrix(0, 0, 2), numeric(0), numeric(0)), numeric(0))
  expect_bits(call_Call("Rbetavar", matrix(0, 2, 0), numeric(0), c(4, 0)), c(0.25, Inf))
  P <- matrix(c(1, 2, 3, 4), 2, 2); Q <- c(0.5, 0.25, -1, 2)
  expect_bits(call_Call("Rbetavar", P, Q, c(2, -4)), c((0.5 + 0.75) + 0.5, (-2 + 8) - 0.25))
  ts <- call_Call("TSbetavar", matrix(0, 1, 0), numeric(0), c(1, 3), 2L)
  expect_bits(ts[[1]], c(0.25, 0.25))
  expect_bits(ts[[2]], -0.25)
  ts <- call_Call("TSbetavar", matrix(0, 3, 0), numeric(0), rep(1, 4), 4L)
  expect_bits(ts[[1]], rep(0.75, 4))
  expect_bits(ts[[2]], c(-0.25, -0.25))
  ts <- call_Call("TSbetavar", matrix(0, 4, 0), numeric(0), rep(1, 5), 5L)
  expect_null(names(ts))
  expect_identical(lengths(ts), c(5L, 2L))
})

test_that("zero variances", {
  P <- matrix(c(1.5, -0.5, 2, 0.25, 3, -1), 3, 2); Q <- c(2, 1, 0.5, -3, 1, 4)
  # betavar: a zero-variance group keeps its product term alone
  r <- call_Call("betavar", P, Q, c(1, 2, 0, 4), 4L)
  expect_bits(r[3], ordered_sum(P[2, ] * c(0.5, -3)))
  expect_true(all(is.nan(call_Call("betavar", P, Q, c(0, 0, 0, 0), 4L))))
  # TSbetavar: every variance and c[0] NaN; the pair (1, 3) keeps (PQ)[0,2]
  ts <- call_Call("TSbetavar", P, Q, c(1, 1, 0, 1), 4L)
  expect_true(all(is.nan(ts[[1]])) && is.nan(ts[[2]][1]))
  expect_bits(ts[[2]][2], ordered_sum(P[1, ] * c(1, 4)))
})

test_that("random inputs match ordered references bit for bit", {
  set.seed(99)
  for (K in c(2L, 3L, 4L, 7L, 12L)) for (q in c(0L, 1L, 3L)) {
    m <- K - 1L
    P <- matrix(rnorm(m * q), m, q); Q <- rnorm(m * q + 2)
    v <- rexp(K) + 0.1
    if (K > 3) v[3] <- 0
    expect_bits(call_Call("betavar", P, Q, v, K), ref_betavar(P, Q, v, K))
    v[v == 0] <- 0.7
    ts <- call_Call("TSbetavar", P, Q, v, K)
    ref <- ref_tsbetavar(P, Q, v, K)
    expect_bits(ts[[1]], ref[[1]])
    expect_bits(ts[[2]], ref[[2]])
    # fewer rows than K - 1 is valid for betavar
    Ps <- P[seq_len(max(m - 2, 0)), , drop = FALSE]
    expect_bits(call_Call("betavar", Ps, Q, v, K), ref_betavar(Ps, Q, v, K))
    Qm <- matrix(Q[seq_len(m * q)], q, m)
    rb <- vapply(seq_len(m), function(a) ordered_sum(P[a, ] * Qm[, a]) + 1 / v[a], 0)
    expect_bits(call_Call("Rbetavar", P, Q, v), rb)
  }
})

test_that("variances equal the covariance of the weighted effects as a linear map", {
  # One observation y_k per group with variance v_k; the weighted effects are
  # effect_k = w_k y_k - w_k (sum_j w_j y_j) / W for groups 2..K, group 1's is
  # minus their sum. An independent term B xi (xi ~ N(0, I)) adds P Q = B B'.
  set.seed(5)
  for (K in c(2L, 5L, 8L)) for (q in c(0L, 2L)) {
    v <- rexp(K) + 0.2
    w <- 1 / v; W <- sum(w)
    M <- diag(w)[-1, , drop = FALSE] - outer(w[-1], w) / W
    B <- matrix(rnorm((K - 1) * q), K - 1, q)
    L <- rbind(-1, diag(K - 1))
    C <- L %*% (M %*% diag(v) %*% t(M) + B %*% t(B)) %*% t(L)
    expect_equal(call_Call("betavar", B, as.vector(t(B)), v, K), diag(C), tolerance = 1e-12)
    ts <- call_Call("TSbetavar", B, as.vector(t(B)), v, K)
    h <- K %/% 2L
    expect_equal(ts[[1]], diag(C), tolerance = 1e-12)
    expect_equal(ts[[2]], C[cbind(seq_len(h), h + seq_len(h))], tolerance = 1e-12)
  }
})

test_that("bad inputs are refused with messages naming the argument", {
  P <- matrix(1, 3, 2); Q <- rep(1, 6); v <- rep(1, 4)
  cases <- list(
    list("betavar", list(1:3, Q, v, 4L), "betavar: 'P' is an integer vector; a double matrix is expected"),
    list("betavar", list(P, Q[1:5], v, 4L), "betavar: 'Q' has 5 elements; at least 6 are expected (ncol(P) x nrow(P))"),
    list("betavar", list(P, Q, v[1:3], 4L), "betavar: 'variances' has 3 elements; at least 4 are expected (one per group)"),
    list("betavar", list(P, Q, v, 0L), "betavar: 'ngroups' is 0; at least one group is needed"),
    list("betavar", list(P, Q, v, 3L), "betavar: 'P' has 3 rows; at most one per group 2..K (2) is expected"),
    list("betavar", list(P, Q, v, integer(0)), "betavar: 'ngroups' is an integer vector of length 0; an integer scalar is expected"),
    list("betavar", list(P, Q, v, NA_integer_), "betavar: 'ngroups' is missing; a count is expected"),
    list("Rbetavar", list(P, Q, c(1, 1)), "Rbetavar: 'values' has 2 elements; at least 3 are expected (one per row of 'P')"),
    list("Rbetavar", list(P, "a", v), "Rbetavar: 'Q' is a character vector; a double vector is expected"),
    list("TSbetavar", list(P, Q, v, 1L), "TSbetavar: 'ngroups' is 1; at least two groups are needed"),
    list("TSbetavar", list(P, Q, rep(1, 5), 5L), "TSbetavar: 'P' has 3 rows; one per group 2..K (4) is expected"),
    list("TSbetavar", list(P, Q, v[1:3], 4L), "TSbetavar: 'variances' has 3 elements; at least 4 are expected (one per group)"),
    list("TSbetavar", list(P, Q[1:5], v, 4L), "TSbetavar: 'Q' has 5 elements; at least 6 are expected (ncol(P) x nrow(P))"),
    list("TSbetavar", list(P, Q, v, 4), "TSbetavar: 'ngroups' is a double vector of length 1; an integer scalar is expected")
  )
  for (cs in cases) {
    expect_error(do.call(call_Call, c(cs[[1]], cs[[2]])), cs[[3]], fixed = TRUE)
  }
})

test_that("the R interface's twins give their entry points' bits and refuse what they refuse", {
  # K, rows of P, columns q: no rows, no columns, fewer rows than K - 1
  # (betavar only), and sizes whose loops pass the interrupt checks'
  # interval of 2^25 terms (600 rows of 200 columns: 3.6e7 terms)
  cases <- list(c(1, 0, 0), c(2, 1, 0), c(5, 4, 3), c(8, 5, 2), c(12, 11, 1), c(601, 600, 200),
                c(600, 599, 200))
  set.seed(21)
  for (cs in cases) {
    K <- as.integer(cs[1]); m <- cs[2]; q <- cs[3]
    P <- matrix(rnorm(m * q), m, q); Q <- rnorm(m * q)
    v <- rexp(K) + 0.1
    if (length(P) > 3) P[c(1, length(P))] <- c(1 / -Inf, 5e-324)
    if (length(Q) > 3) Q[2] <- -Inf
    if (K > 3) v[3] <- 0
    lab <- sprintf("K = %d, %d x %d", K, m, q)
    expect_bits(call_Call("betavar_call", P, Q, v, K), call_Call("betavar", P, Q, v, K),
                label = paste("betavar_call", lab))
    if (m == K - 1 && K >= 2) {
      twin <- call_Call("TSbetavar_call", P, Q, v, K)
      ts <- call_Call("TSbetavar", P, Q, v, K)
      expect_bits(twin[[1]], ts[[1]], label = paste("TSbetavar_call variances", lab))
      expect_bits(twin[[2]], ts[[2]], label = paste("TSbetavar_call covariances", lab))
    }
  }
  # the R functions go through the twins
  P <- matrix(rnorm(6), 3, 2); Q <- rnorm(6); v <- c(1, 2, 0.5, 4)
  expect_bits(unname(effect_variances(P, Q, v)), call_Call("betavar_call", P, Q, v, 4L))
  pv <- paired_effect_variances(P, Q, v)
  ts <- call_Call("TSbetavar_call", P, Q, v, 4L)
  expect_bits(pv$variances, ts[[1]])
  expect_bits(pv$covariances, ts[[2]])
  # every check of the entry point, in the twin's name
  P <- matrix(1, 3, 2); Q <- rep(1, 6); v <- rep(1, 4)
  bad <- list(list(1:3, Q, v, 4L), list(P, Q[1:5], v, 4L), list(P, Q, v[1:3], 4L),
              list(P, Q, v, 0L), list(P, Q, v, 1L), list(P, Q, v, 3L), list(P, Q, rep(1, 5), 5L),
              list(P, Q, v, integer(0)), list(P, Q, v, NA_integer_), list(P, Q, v, 4))
  message_of <- function(name, args) {
    tryCatch({ do.call(call_Call, c(name, args)); "no error" }, error = conditionMessage)
  }
  for (entry in c("betavar", "TSbetavar")) {
    for (args in bad) {
      msg <- message_of(entry, args)
      expect_identical(message_of(paste0(entry, "_call"), args),
                       if (msg == "no error") msg else sub(entry, paste0(entry, "_call"), msg, fixed = TRUE))
    }
  }
})
