# Both sides of every size switch in the entry points' kernels, each case
# against its order-exact reference:
# - four columns per pass and the remainder singly: UAnovabmean, score and
#   scoreR;
# - the information matrices: tiles of 4 x 4 cells (bands of four columns,
#   the last of p mod 4 = 1 to 3 or 4), each taking blocks of
#   min(1024, max(64, 65536 %/% p)) rows (1024 rows up to p = 64, 1008 at
#   p = 65, 218 at p = 300, 64 from p = 1024 on; the last block partial),
#   two rows at a time with an odd last row alone;
# - Wbmean's square roots of the weights, taken once per row for every
#   column (p = 0, 1, 2, 3).
# The per-group reciprocals of the inverse-variance sums (Wymean,
# UAnovamean, UAnovabmean) and betavar's weights are one table of K values
# for any K, with no switch; the cases with many groups keep the special
# variances in the first and in the last groups, where a table read out of
# place would show.
#
# The inputs are chosen so that a wrong path shows: magnitudes that differ
# widely and values that differ in every column (another order of a sum, or
# one column read for another, changes the bits), variances of +0, -0, a
# negative one and +Inf where the guarded reciprocal's default decides the
# result, standardized residuals exactly on the robust cut-offs, and a few
# NaN, Inf and -0 placed where they leave the rest of the result visible.

draw <- function(n) rnorm(n) * 10^sample(-3:3, n, replace = TRUE)

# n codes for K groups in a scattered order, every group present when n >= K.
draw_codes <- function(n, K) {
  codes <- c(seq_len(min(n, K)), sample.int(K, max(n - K, 0), replace = TRUE))
  codes[sample.int(length(codes))]
}

# Group variances with the special values in the first groups after group 1
# and, for many groups, in the last ones too (beyond the end of a table).
draw_variances <- function(K, nan = FALSE) {
  v <- rexp(K) * 10^sample(-2:2, K, replace = TRUE)
  special <- c(0, neg_zero(), -1.75, Inf, if (nan) NaN)
  v[1 + seq_along(special)] <- special
  if (K >= 12) v[K + 1 - seq_along(special)] <- rev(special)
  v
}

# Grouped data: an n x p block with -0 among the observations.
grouped_data <- function(n, K, p, nan = FALSE) {
  K <- as.integer(K)
  Y <- matrix(draw(n * p), n, p)
  if (n * p >= 10) Y[c(3, n * p - 4)] <- neg_zero()
  list(n = as.integer(n), p = as.integer(p), K = K, Y = Y,
       codes = draw_codes(n, K), v = draw_variances(K, nan))
}

# Design, weights and residuals for the variance model. In the last rows
# (the last of them in the last row block) the standardized residual
# z = r sqrt(w) is exactly 2.5, -2.5, 6, -6, then 3 and -7 beyond the
# cut-offs, and 0 (w = 4, so that sqrt(w) is exact); earlier rows hold a zero
# weight and a -0 design element. For p >= 4, column 2 holds one NaN, which
# leaves the cells without column 2 visible (all the columns of the smaller
# designs stay finite).
draw_design <- function(n, p) {
  X <- matrix(draw(n * p), n, p)
  w <- rexp(n) * 10^sample(-1:1, n, replace = TRUE)
  r <- rnorm(n, sd = 3) / sqrt(w)
  z <- c(2.5, -2.5, 6, -6, 3, -7, 0)
  if (n >= 16) {
    rows <- n + 1 - seq_along(z)
    w[rows] <- 4
    r[rows] <- z / 2
    w[2] <- 0
    X[5, 1] <- neg_zero()
    if (p >= 4) X[n - 2, 2] <- NaN
  }
  list(X = X, w = w, r = r)
}

# One row of the table: builds the inputs, calls the entry point and returns
# the results and their references, output by output.
run_case <- function(cs) {
  switch(cs$f,
    Wymean = {
      d <- grouped_data(cs$n, cs$K, 1, nan = TRUE)
      y <- d$Y[, 1]
      y[7] <- Inf  # only its group's sum is infinite
      list(actual = list(sums = call_Call("Wymean", y, d$codes, d$K, d$v)),
           expected = list(sums = ref_wymean(y, d$codes, d$K, d$v)))
    },
    UAnovamean = {
      d <- grouped_data(cs$n, cs$K, 1)
      y <- d$Y[, 1]
      list(actual = list(effects = call_Call("UAnovamean", y, d$v, d$K, d$codes)),
           expected = list(effects = ref_weighted(y, d$v, d$K, d$codes)))
    },
    UAnovabmean = {
      d <- grouped_data(cs$n, cs$K, cs$p)
      out <- call_C("UAnovabmean", d$Y, d$n, d$p, d$codes, d$K, d$v, rep(NaN, d$K * d$p))
      ref <- vapply(seq_len(d$p), function(j) ref_weighted(d$Y[, j], d$v, d$K, d$codes),
                    numeric(d$K))
      list(actual = list(effects = out[[7]]), expected = list(effects = as.vector(ref)))
    },
    Wbmean = {
      d <- grouped_data(cs$n, cs$K, cs$p)
      w <- rexp(d$n) * 10^sample(-1:1, d$n, replace = TRUE)
      w[c(4, 9)] <- c(0, -0.5)  # signed-zero residuals; NaN residuals of one row
      out <- call_C("Wbmean", d$Y, d$n, d$p, d$codes, w, d$K, rep(NaN, d$K),
                    rep(NaN, d$K * d$p), rep(NaN, d$n * d$p))
      list(actual = list(weightsums = out[[7]], means = out[[8]], residuals = out[[9]]),
           expected = ref_wbmean(d$Y, d$codes, w, d$K))
    },
    betavar = {
      K <- as.integer(cs$K)
      P <- matrix(draw(cs$m * cs$q), cs$m, cs$q)
      Q <- draw(cs$m * cs$q)
      v <- draw_variances(K)
      list(actual = list(variances = call_Call("betavar", P, Q, v, K)),
           expected = list(variances = ref_betavar(P, Q, v, K)))
    },
    score = , Hessian = {
      d <- draw_design(cs$n, cs$p)
      ref <- if (cs$f == "score") ref_score else ref_hessian
      list(actual = list(result = call_Call(cs$f, d$X, d$w, d$r)),
           expected = list(result = ref(d$X, d$w, d$r)))
    },
    scoreR = , HessianR = {
      d <- draw_design(cs$n, cs$p)
      ref <- if (cs$f == "scoreR") ref_scoreR else ref_hessianR
      list(actual = list(result = call_Call(cs$f, d$X, d$w, d$r, cs$method)),
           expected = list(result = ref(d$X, d$w, d$r, cs$method)))
    }
  )
}

case <- function(f, ...) list(f = f, ...)

cases <- list(
  # inverse-variance group sums: few and many groups, the special variances
  # at both ends of the long tables
  case("Wymean", n = 40, K = 12),
  case("Wymean", n = 2100, K = 1024),
  case("Wymean", n = 2100, K = 1025),
  case("UAnovamean", n = 40, K = 12),
  case("UAnovamean", n = 2100, K = 1024),
  case("UAnovamean", n = 2100, K = 1025),
  # UAnovabmean: passes of four columns, remainders of 0 to 3 columns
  case("UAnovabmean", n = 60, K = 7, p = 1),
  case("UAnovabmean", n = 60, K = 7, p = 3),
  case("UAnovabmean", n = 60, K = 7, p = 4),
  case("UAnovabmean", n = 60, K = 7, p = 5),
  case("UAnovabmean", n = 60, K = 7, p = 7),
  case("UAnovabmean", n = 60, K = 7, p = 8),
  case("UAnovabmean", n = 60, K = 7, p = 9),
  # ... with many groups, in the pass and in the remainder
  case("UAnovabmean", n = 2100, K = 1024, p = 5),
  case("UAnovabmean", n = 2100, K = 1025, p = 5),
  case("UAnovabmean", n = 2100, K = 1025, p = 3),
  # betavar: few and many groups of weights
  case("betavar", K = 12, m = 6, q = 3),
  case("betavar", K = 4096, m = 6, q = 3),
  case("betavar", K = 4097, m = 6, q = 3),
  # Wbmean: the square roots of the weights for no, one and several columns
  case("Wbmean", n = 23, K = 4, p = 0),
  case("Wbmean", n = 23, K = 4, p = 1),
  case("Wbmean", n = 23, K = 4, p = 2),
  case("Wbmean", n = 23, K = 4, p = 3),
  # score: four columns at a time and the remainder
  case("score", n = 203, p = 1),
  case("score", n = 203, p = 3),
  case("score", n = 203, p = 4),
  case("score", n = 203, p = 5),
  case("score", n = 203, p = 7),
  case("score", n = 203, p = 8),
  case("score", n = 203, p = 9),
  case("score", n = 203, p = 11),
  # scoreR: blocks of 512 rows, four columns at a time within a block
  case("scoreR", n = 0, p = 5, method = 1L),
  case("scoreR", n = 511, p = 3, method = 1L),
  case("scoreR", n = 512, p = 4, method = 2L),
  case("scoreR", n = 513, p = 5, method = 1L),
  case("scoreR", n = 1024, p = 7, method = 2L),
  case("scoreR", n = 1025, p = 8, method = 2L),
  case("scoreR", n = 1025, p = 9, method = 1L),
  # Hessian: blocks of min(1024, max(64, 65536 %/% p)) rows, tiles of up to
  # four columns a side (p mod 4 = 0..3), two rows at a time
  case("Hessian", n = 0, p = 40),
  case("Hessian", n = 1, p = 1),
  case("Hessian", n = 2, p = 2),
  case("Hessian", n = 511, p = 1),
  case("Hessian", n = 512, p = 2),
  case("Hessian", n = 513, p = 3),
  case("Hessian", n = 513, p = 4),
  case("Hessian", n = 1023, p = 5),
  case("Hessian", n = 1024, p = 6),
  case("Hessian", n = 1025, p = 7),
  case("Hessian", n = 2049, p = 9),
  case("Hessian", n = 1025, p = 64),  # 1024-row blocks
  case("Hessian", n = 1008, p = 65),  # 1008-row blocks
  case("Hessian", n = 1009, p = 65),
  case("Hessian", n = 2017, p = 65),
  case("Hessian", n = 437, p = 300),  # 218-row blocks
  case("Hessian", n = 129, p = 1024), # 64-row blocks
  case("Hessian", n = 65, p = 1025),
  # HessianR: the same blocks and tiles
  case("HessianR", n = 1, p = 3, method = 1L),
  case("HessianR", n = 511, p = 1, method = 1L),
  case("HessianR", n = 512, p = 2, method = 2L),
  case("HessianR", n = 513, p = 3, method = 1L),
  case("HessianR", n = 1024, p = 4, method = 2L),
  case("HessianR", n = 1025, p = 5, method = 1L),
  case("HessianR", n = 1025, p = 9, method = 2L),
  case("HessianR", n = 513, p = 5, method = 3L),
  case("HessianR", n = 1025, p = 64, method = 1L),
  case("HessianR", n = 1009, p = 65, method = 2L),
  case("HessianR", n = 2017, p = 65, method = 1L),
  case("HessianR", n = 437, p = 300, method = 2L),
  case("HessianR", n = 65, p = 1025, method = 1L)
)

for (index in seq_along(cases)) {
  cs <- cases[[index]]
  label <- paste(cs$f, paste(names(cs)[-1], unlist(cs[-1]), sep = " = ", collapse = ", "))
  test_that(paste("thresholds:", label), {
    set.seed(5000 + index)
    res <- run_case(cs)
    for (out in names(res$expected)) {
      expect_bits(res$actual[[out]], res$expected[[out]], label = paste0(label, ": ", out))
    }
  })
}

# ---------------------------------------------------------------------------
# The R interface's routines against the library's entry points, on both
# sides of their own switches:
# - the number of groups taken from the largest code: per-group slots grown
#   from 64 by doubling as the pass meets larger codes (64 and 65 groups, 129,
#   codes rising one by one so that every new code resumes the pass, and one
#   far beyond the slots at once);
# - threads over columns (or features in rows): one thread below 2^19
#   elements, then one per 2^18 elements up to the count asked for and the
#   number of columns; contiguous column ranges, so that UAnovabmean's passes
#   of four columns get every remainder within a range;
# - rounds of 2^22 elements per thread (4 columns of 2^20 rows), the last
#   round partial;
# - sizes counted in the pass (sizes NULL) or given.

twin_who <- c("thresholds", "g")

# Codes whose largest value is K, in the given order.
codes_up_to <- function(n, K, order = c("random", "rising", "late")) {
  order <- match.arg(order)
  codes <- as.integer(draw_codes(n, K))
  switch(order, random = codes, rising = sort(codes),
         late = c(codes[codes != K], rep(as.integer(K), sum(codes == K))))  # K met last
}

run_twin <- function(cs) {
  for (f in intersect(c("n", "K", "p", "threads"), names(cs))) cs[[f]] <- as.integer(cs[[f]])
  thr <- cs$threads
  switch(cs$f,
    grown = {
      y <- draw(cs$n)
      codes <- codes_up_to(cs$n, cs$K, cs$order)
      K <- as.integer(max(codes))
      sizes <- tabulate(codes, K)
      w <- rexp(cs$n)
      m1 <- call_C("ymean1", y, K, codes, cs$n, sizes, double(K), double(cs$n))
      both <- call_Call("ymean1_call", y, codes, NULL, NULL, twin_who)
      list(actual = list(sums = call_Call("sumweight_call", y, codes, NULL, twin_who),
                         squares = call_Call("w2_call", y, codes, NULL, twin_who),
                         means = call_Call("ymean_call", y, codes, NULL, NULL, twin_who),
                         means1 = both[[1]], residuals = both[[2]],
                         weighted = call_Call("Wyresid_call", y, codes, NULL, w, twin_who)),
           expected = list(sums = call_Call("sumweight", y, codes, K),
                           squares = call_Call("w2", y, codes, K),
                           means = m1[[6]], means1 = m1[[6]], residuals = m1[[7]],
                           weighted = call_Call("Wyresid", y, codes, K, w)))
    },
    balanced = {
      m <- cs$n %/% cs$K
      y <- draw(m * cs$K)
      codes <- sample(rep(seq_len(cs$K), m))
      Y <- matrix(draw(m * cs$K * 3), ncol = 3)
      ref <- call_C("Anovabmean", Y, nrow(Y), 3L, codes, cs$K, m, double(cs$K * 3), double(length(Y)))
      got <- call_Call("Anovabmean_call", Y, codes, NULL, NULL, twin_who, thr)
      list(actual = list(single = call_Call("Anovamean_call", y, codes, NULL, NULL, twin_who),
                         effects = as.vector(got[[1]]), residuals = as.vector(got[[2]])),
           expected = list(single = call_Call("Anovamean", y, codes, as.integer(cs$K), m),
                           effects = ref[[7]], residuals = ref[[8]]))
    },
    block = {
      d <- grouped_data(cs$n, cs$K, cs$p)
      sizes <- tabulate(d$codes, d$K)
      w <- rexp(d$n) * 10^sample(-1:1, d$n, replace = TRUE)
      if (d$n >= 8) w[c(2, 5, 8)] <- c(0, -0.5, NaN)  # degenerate weights
      cells <- d$K * d$p
      bm <- call_C("bmean", d$Y, d$n, d$p, d$codes, sizes, d$K, double(cells), double(length(d$Y)))
      wb <- call_C("Wbmean", d$Y, d$n, d$p, d$codes, w, d$K, double(d$K), double(cells),
                   double(length(d$Y)))
      m <- max(1L, d$n %/% d$K)
      ab <- call_C("Anovabmean", d$Y, d$n, d$p, d$codes, d$K, m, double(cells), double(length(d$Y)))
      ub <- call_C("UAnovabmean", d$Y, d$n, d$p, d$codes, d$K, d$v, double(cells))
      B <- matrix(draw(cells), d$K)
      counted <- call_Call("bmean_call", d$Y, d$codes, NULL, NULL, TRUE, twin_who, thr)
      given <- call_Call("bmean_call", d$Y, d$codes, d$K, sizes, FALSE, twin_who, thr)
      wt <- call_Call("Wbmean_call", d$Y, d$codes, d$K, w, twin_who, thr)
      at <- call_Call("Anovabmean_call", d$Y, d$codes, d$K, m, twin_who, thr)
      list(actual = list(means = as.vector(counted[[1]]), residuals = as.vector(counted[[2]]),
                         means_given = as.vector(given[[1]]), no_residuals = is.null(given[[2]]),
                         weight_sums = wt[[1]], wmeans = as.vector(wt[[2]]),
                         wresiduals = as.vector(wt[[3]]),
                         effects = as.vector(at[[1]]), eresiduals = as.vector(at[[2]]),
                         precision = as.vector(call_Call("UAnovabmean_call", d$Y, d$codes, d$K,
                                                         d$v, twin_who, thr)),
                         bresid = call_Call("Bresid_call", d$Y, B, d$codes, twin_who, thr)),
           expected = list(means = bm[[7]], residuals = bm[[8]], means_given = bm[[7]],
                           no_residuals = TRUE, weight_sums = wb[[7]], wmeans = wb[[8]],
                           wresiduals = wb[[9]], effects = ab[[7]], eresiduals = ab[[8]],
                           precision = ub[[7]], bresid = call_Call("Bresid", d$Y, B, d$codes)))
    },
    precision = {
      d <- grouped_data(cs$n, cs$K, cs$p)
      ub <- call_C("UAnovabmean", d$Y, d$n, d$p, d$codes, d$K, d$v, double(d$K * d$p))
      list(actual = list(precision = as.vector(call_Call("UAnovabmean_call", d$Y, d$codes, d$K,
                                                         d$v, twin_who, thr))),
           expected = list(precision = ub[[7]]))
    },
    many = {
      # features in columns and, transposed, in rows; sums of squares and
      # effects against the single-vector entry points, column by column
      d <- grouped_data(cs$n, cs$K, cs$p)
      sizes <- tabulate(d$codes, d$K)
      F <- t(d$Y)
      M <- call_Call("bmean_call", d$Y, d$codes, d$K, sizes, FALSE, twin_who, thr)[[1]]
      V <- matrix(rexp(d$K * d$p), d$K)
      V[cbind(seq_len(min(3, d$K)), 1)] <- c(0, neg_zero(), Inf)[seq_len(min(3, d$K))]
      rss <- vapply(seq_len(d$p), function(j) {
        call_Call("w2", call_Call("resid", d$Y[, j], d$codes, M[, j]), d$codes, d$K)
      }, numeric(d$K))
      eff <- vapply(seq_len(d$p), function(j) {
        call_Call("UAnovamean", M[, j], V[, j], d$K, seq_len(d$K))
      }, numeric(d$K))
      list(actual = list(rows_means = call_Call("bmean_rows_call", F, d$codes, d$K, sizes, twin_who, thr),
                         rows_counted = call_Call("bmean_rows_call", F, d$codes, NULL, NULL, twin_who, thr),
                         rss = call_Call("block_rss_call", d$Y, d$codes, M, twin_who, thr),
                         rows_rss = call_Call("block_rss_rows_call", F, d$codes, M, twin_who, thr),
                         effects = call_Call("precision_effects_of_means_call", M, V, thr)),
           expected = list(rows_means = M, rows_counted = M, rss = matrix(rss, d$K),
                           rows_rss = matrix(rss, d$K), effects = matrix(eff, d$K)))
    }
  )
}

twin_cases <- list(
  # number of groups from the largest code: slots of 64, doubled
  case("grown", n = 300, K = 1, order = "random"),
  case("grown", n = 300, K = 64, order = "rising"),
  case("grown", n = 300, K = 65, order = "rising"),
  case("grown", n = 600, K = 129, order = "random"),
  case("grown", n = 600, K = 129, order = "late"),
  case("grown", n = 3000, K = 2000, order = "late"),
  case("grown", n = 300, K = 5000, order = "random"),     # codes far beyond the slots
  case("balanced", n = 640, K = 64, threads = 1L),
  case("balanced", n = 650, K = 65, threads = 3L),
  # threads: one below 2^19 elements, then one per 2^18
  case("block", n = 4096, K = 9, p = 127, threads = 4L),   # 520192 elements: one thread
  case("block", n = 4096, K = 9, p = 128, threads = 4L),   # 524288: two
  case("block", n = 4096, K = 9, p = 193, threads = 4L),   # three, ranges of 64 and 65
  case("block", n = 40, K = 5, p = 3, threads = 15L),      # small: one thread
  case("block", n = 23, K = 4, p = 0, threads = 2L),       # no columns: weight sums only
  # UAnovabmean in ranges: remainders of 0 to 3 columns in each thread's range
  case("precision", n = 80000, K = 7, p = 9, threads = 2L),
  case("precision", n = 80000, K = 7, p = 11, threads = 3L),
  case("precision", n = 80000, K = 7, p = 14, threads = 3L),
  # rounds of 2^22 elements per thread: 4 columns of 2^20 rows, then 1
  case("precision", n = 2^20, K = 6, p = 4, threads = 1L),
  case("precision", n = 2^20, K = 6, p = 5, threads = 1L),
  # many responses, features in columns and in rows, with and without threads
  case("many", n = 15, K = 3, p = 7, threads = 1L),
  case("many", n = 60, K = 4, p = 8800, threads = 1L),
  case("many", n = 60, K = 4, p = 8800, threads = 3L),     # 528000 elements: two threads
  case("many", n = 100, K = 100, p = 5300, threads = 2L),  # two threads for the effects too
  case("many", n = 2^20, K = 3, p = 5, threads = 1L),      # rounds of 4 features (columns), then 1
  case("many", n = 1, K = 1, p = 5, threads = 2L)
)

for (index in seq_along(twin_cases)) {
  cs <- twin_cases[[index]]
  label <- paste(cs$f, paste(names(cs)[-1], unlist(cs[-1]), sep = " = ", collapse = ", "))
  test_that(paste("thresholds of the R interface's routines:", label), {
    set.seed(7000 + index)
    res <- run_twin(cs)
    for (out in names(res$expected)) {
      if (is.logical(res$expected[[out]])) {
        expect_identical(res$actual[[out]], res$expected[[out]], label = paste0(label, ": ", out))
      } else {
        expect_bits(res$actual[[out]], res$expected[[out]], label = paste0(label, ": ", out))
      }
    }
  })
}
