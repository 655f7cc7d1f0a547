# The threaded twins of the R interface give the bits of their entry points
# at every thread count, on sizes on both sides of every split of their
# kernels; the R functions use them; vekra_threads() and its limits.
#
# The twins are called directly with the count asked for, which the C side
# uses whatever the machine (bounded only by the size of the work), so the
# splits are crossed on CI's two cores too. The sizes come from the kernels'
# constants:
#   information: one thread below 2 * 2^22 cell updates (n * p(p+1)/2) and
#     at most one thread per tile. The tiles hold 4 x 4 cells of the upper
#     triangle (bands of four columns, the last of p mod 4), ceil(p/4) *
#     (ceil(p/4) + 1) / 2 of them (p = 4: one, so one thread; p = 5 and 8:
#     three; p = 9: six), in strips of about s bands, the largest s with
#     (s + 1)^2 * threads <= tiles (floor(bands / s) strips, their bands
#     spread evenly). The tiles are cut into at most `threads` runs of
#     consecutive tiles, the largest run as small as it can be, one thread
#     a run (p = 5: runs of 10 and 4 + 1 cells, so two threads from two on;
#     a team the runtime starts smaller than the runs takes consecutive
#     runs a thread); each sums its run
#     block by block: min(1024, max(64, 2^16 %/% c)) rows, c = p on one
#     thread and min(p, 8 * floor(sqrt(tiles / threads))) on a team; chunks
#     of 2^27 * threads / cells rows, cut to whole blocks, or to an even
#     count where that is less than a block. A tile takes two rows at a
#     time (an odd last row alone).
#   score: one thread below 2 * 2^17 updates (n * p); with fewer threads
#     than columns each thread takes whole groups of four columns (at most
#     ceil(p / 4) threads), with p threads or more one column each;
#     a range goes four columns at a time (remainders of 1..3); chunks of
#     2^26 / p rows.
#   element-wise: one thread below 2 * 2^15 elements; chunks of 2^23
#     elements, each cut into one part per thread.

counts <- c(1L, 2L, 3L, 7L, 15L)

# Doubles with the values the kernels treat apart mixed in: signed zeros,
# infinities, NaN and NA, a subnormal, a huge value.
special_mix <- function(x, every = 37L) {
  at <- seq(5L, length(x), by = every)
  x[at] <- rep_len(c(0, neg_zero(), Inf, -Inf, NaN, NA, 5e-324, 1.7e308), length(at))
  x
}

design_case <- function(n, p, seed, specials = TRUE) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  r <- stats::rnorm(n) * 3
  w <- stats::rexp(n)
  if (specials && n > 40) {
    X[] <- special_mix(X, 101L)
    r <- special_mix(r, 53L)
    # residuals on the robust cut-offs: z = r * sqrt(1) = +-2.5 and +-6
    r[c(7, 8, 9, 10)] <- c(2.5, -2.5, 6, -6)
    w[c(7, 8, 9, 10)] <- 1
    # degenerate weights: zero, negative (a NaN sqrt in the robust terms), NaN
    w[c(12, 13, 14)] <- c(0, -0.5, NaN)
  }
  list(X = X, w = w, r = r)
}

test_that("the variance-model twins give their entry points' bits at every thread count", {
  # n, p: the score's grain (p = 3: 43690 rows are 262140 updates, 43691
  # are 262146), many rows of few columns (p = 2); the information's grain
  # at p = 40 (10230 rows are 8388600 cell updates, one thread; 10231 are
  # 8389420, a team), teams' blocks of 1024 rows with a partial last one
  # (p = 64, 8000 rows; p = 50, 83900 rows, a last band of 2 columns in a
  # strip of three bands on 15 threads),
  # strips of several bands (p = 100 and 300 on 3 and 7 threads), many rows
  # of few columns (p = 5, 600000 rows: 2.1 threads' work, so one thread),
  # a last band of one column (p = 41).
  cases <- list(c(0, 3), c(5, 0), c(1, 1), c(3, 2), c(43690, 3), c(43691, 3),
                c(600, 7), c(2^18 + 3, 2), c(10230, 40), c(10231, 40), c(8000, 64),
                c(83900, 50), c(2000, 100), c(200, 300), c(600000, 5), c(20000, 41))
  for (cs in cases) {
    d <- design_case(cs[1], cs[2], seed = cs[1] + cs[2])
    H <- call_Call("Hessian", d$X, d$w, d$r)
    s <- call_Call("score", d$X, d$w, d$r)
    HR <- lapply(0:3, function(m) call_Call("HessianR", d$X, d$w, d$r, m))
    sR <- lapply(0:3, function(m) call_Call("scoreR", d$X, d$w, d$r, m))
    for (t in counts) {
      lab <- sprintf("n = %d, p = %d, %d threads", cs[1], cs[2], t)
      expect_bits(call_Call("Hessian_call", d$X, d$w, d$r, t), H, paste("Hessian_call", lab))
      expect_bits(call_Call("score_call", d$X, d$w, d$r, t), s, paste("score_call", lab))
      for (m in 0:3) {
        expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, m, t), HR[[m + 1]],
                    sprintf("HessianR_call method %d, %s", m, lab))
        expect_bits(call_Call("scoreR_call", d$X, d$w, d$r, m, t), sR[[m + 1]],
                    sprintf("scoreR_call method %d, %s", m, lab))
      }
    }
  }
})

test_that("the information twins' tiles give the order-exact references' bits", {
  # finite data, so that every cell shows its own sum: p = 48 with 7133 rows
  # (8388408 cell updates, one thread) and 7134 (8389584, a team: 78 tiles,
  # blocks of 1024 rows and a last one of 990); p = 23 with 31000 rows
  # (2.04 threads' work: a team of two, tiles of 3 columns in the last
  # band); an odd count of rows on one thread (1103 rows: blocks of 1024 and
  # 79). Weights of zero and -0.5 in the plain terms; the robust ones take a
  # zero weight (a negative one has a NaN square root, which fills every
  # cell).
  cases <- list(c(7133, 48), c(7134, 48), c(31000, 23), c(1103, 23))
  for (cs in cases) {
    d <- design_case(cs[1], cs[2], seed = 5 + cs[2], specials = FALSE)
    d$w[c(3, 9)] <- 0
    dn <- d
    dn$w[c(6, 10)] <- -0.5
    H <- ref_hessian(dn$X, dn$w, dn$r)
    HR <- lapply(1:2, function(m) ref_hessianR(d$X, d$w, d$r, m))
    expect_false(anyNA(c(H, unlist(HR))))
    for (t in counts) {
      lab <- sprintf("n = %d, p = %d, %d threads", cs[1], cs[2], t)
      expect_bits(call_Call("Hessian_call", dn$X, dn$w, dn$r, t), H, paste("Hessian_call", lab))
      for (m in 1:2) {
        expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, m, t), HR[[m]],
                    sprintf("HessianR_call method %d, %s", m, lab))
      }
    }
  }
  # a NaN weight makes every cell NaN, at every thread count
  d <- design_case(7134, 48, seed = 2, specials = FALSE)
  d$w[100] <- NaN
  for (t in counts) {
    expect_true(all(is.nan(call_Call("Hessian_call", d$X, d$w, d$r, t))))
    expect_true(all(is.nan(call_Call("HessianR_call", d$X, d$w, d$r, 1L, t))))
  }
})

test_that("the information twins cross their row chunks with the entry points' bits", {
  # p = 300: 45150 cells; 12000 rows make five chunks on one thread (four
  # of 2834 rows, 13 blocks of 218, and 664) and three on a team of two
  # (5746 rows, 26 blocks of 221, twice, and 508).
  # Finite data, so that a cell that lost a chunk shows.
  # p = 2100: a block of 64 rows is more than a chunk on one thread (60
  # rows: 125 rows are chunks of 60, 60 and 5), not on a team (two: 64).
  for (cs in list(c(12000, 300), c(125, 2100))) {
    d <- design_case(cs[1], cs[2], seed = 3, specials = FALSE)
    H <- call_Call("Hessian", d$X, d$w, d$r)
    HR <- call_Call("HessianR", d$X, d$w, d$r, 2L)
    for (t in if (cs[2] > 1000) counts[1:3] else counts) {
      lab <- sprintf("p = %d, %d threads", cs[2], t)
      expect_bits(call_Call("Hessian_call", d$X, d$w, d$r, t), H, paste("Hessian_call,", lab))
      expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, 2L, t), HR, paste("HessianR_call,", lab))
    }
  }
})

test_that("teams of every size give the information entry points' bits", {
  # Enough rows for the counts asked for: p = 23 with 230003 rows (21
  # tiles: strips of two bands on 2 and 3 threads, of one on 7 and 15; 225
  # blocks of 1024, the last of 627), p = 48 with 60000 rows (78 tiles;
  # strips of 6, 4, 2 and 2 bands), p = 5 with 2e6 rows (3 tiles, so 3
  # threads at most), p = 1000 with 30 and 33 rows (one block of an even and
  # an odd count on 3 threads, two strips of 125 bands).
  # Finite data, so that every cell shows its own sum.
  cases <- list(c(230003, 23), c(60000, 48), c(2e6, 5), c(30, 1000), c(33, 1000))
  for (cs in cases) {
    d <- design_case(cs[1], cs[2], seed = cs[2], specials = FALSE)
    H <- call_Call("Hessian", d$X, d$w, d$r)
    HR <- call_Call("HessianR", d$X, d$w, d$r, 2L)
    for (t in counts[-1]) {
      lab <- sprintf("n = %d, p = %d, %d threads", cs[1], cs[2], t)
      expect_bits(call_Call("Hessian_call", d$X, d$w, d$r, t), H, paste("Hessian_call", lab))
      expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, 2L, t), HR, paste("HessianR_call", lab))
    }
  }
})

test_that("the score twins split column groups and row chunks with the entry points' bits", {
  # p = 1..9: groups of four with remainders, threads capped by the groups;
  # 2^16 + 5 rows cross the row chunk; n * p on both sides of 2 * 2^17
  cases <- list(c(2^16 + 5, 1), c(2^16 + 5, 5), c(32767, 8), c(32768, 8), c(9000, 9),
                c(700, 40))
  for (cs in cases) {
    d <- design_case(cs[1], cs[2], seed = 11 + cs[2])
    s <- call_Call("score", d$X, d$w, d$r)
    sR <- call_Call("scoreR", d$X, d$w, d$r, 1L)
    for (t in counts) {
      lab <- sprintf("n = %d, p = %d, %d threads", cs[1], cs[2], t)
      expect_bits(call_Call("score_call", d$X, d$w, d$r, t), s, paste("score_call", lab))
      expect_bits(call_Call("scoreR_call", d$X, d$w, d$r, 1L, t), sR, paste("scoreR_call", lab))
    }
  }
})

test_that("the information twins run one thread per tile at most, with the entry points' bits", {
  # 2e6 rows, a team's work at any p here: p = 4 is one tile (one thread),
  # p = 5 and 8 three tiles (widths 1 and 4 in the last band: two runs at
  # p = 5, three at p = 8), p = 9 six; counts below, at and above the runs
  for (p in c(4L, 5L, 8L, 9L)) {
    d <- design_case(2e6, p, seed = p, specials = FALSE)
    d$w[5] <- 0
    H <- ref_hessian(d$X, d$w, d$r)
    HR <- call_Call("HessianR", d$X, d$w, d$r, 1L)
    expect_false(anyNA(H))
    for (t in c(2L, 3L, 6L, 7L)) {
      lab <- sprintf("p = %d, %d threads", p, t)
      expect_bits(call_Call("Hessian_call", d$X, d$w, d$r, t), H, paste("Hessian_call", lab))
      expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, 1L, t), HR, paste("HessianR_call", lab))
    }
  }
})

test_that("an information team the runtime starts smaller than its plan gives the entry points' bits", {
  skip_on_cran()
  # OpenMP's thread limit, read when the child starts, holds a team of 7
  # asked for to 2 (or 3) threads: p = 20 plans 5 runs at 7 threads, so
  # each thread takes consecutive runs
  old <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  withr::defer(if (is.na(old)) Sys.unsetenv("OMP_THREAD_LIMIT") else Sys.setenv(OMP_THREAD_LIMIT = old))
  for (limit in c("2", "3")) {
    Sys.setenv(OMP_THREAD_LIMIT = limit)
    out <- child_output(c(
      "set.seed(20); n <- 400000; X <- matrix(rnorm(n * 20), n); w <- runif(n); r <- rnorm(n)",
      "same <- identical(.Call('Hessian_call', X, w, r, 7L, PACKAGE = 'vekra'), .Call('Hessian', X, w, r, PACKAGE = 'vekra')) &&",
      "  identical(.Call('HessianR_call', X, w, r, 2L, 7L, PACKAGE = 'vekra'), .Call('HessianR', X, w, r, 2L, PACKAGE = 'vekra'))",
      "cat('same:', same, '\\n')"))
    expect_match(out, "same: TRUE", fixed = TRUE, label = paste("thread limit", limit))
  }
})

test_that("the score twins split by groups below p threads and by columns from p on", {
  # p = 6 and 7: p - 1 threads take ceil(p / 4) = 2 groups (a group and a
  # remainder of 2 or 3), p and more one column each; p = 4 has one group,
  # so 2 and 3 threads run as one, 4 and 5 split the columns
  cases <- list(list(n = 40000, p = 6L, t = c(5L, 6L, 9L)), list(n = 40000, p = 7L, t = c(6L, 7L)),
                list(n = 70000, p = 4L, t = c(3L, 4L, 5L)))
  for (cs in cases) {
    d <- design_case(cs$n, cs$p, seed = 30 + cs$p, specials = FALSE)
    d$w[7] <- 0
    d$w[11] <- -0.5
    ref <- ref_score(d$X, d$w, d$r)
    refR <- ref_scoreR(d$X, abs(d$w), d$r, 1L)
    expect_false(anyNA(c(ref, refR)))
    for (t in cs$t) {
      lab <- sprintf("p = %d, %d threads", cs$p, t)
      expect_bits(call_Call("score_call", d$X, d$w, d$r, t), ref, paste("score_call", lab))
      expect_bits(call_Call("scoreR_call", d$X, abs(d$w), d$r, 1L, t), refR,
                  paste("scoreR_call", lab))
    }
  }
})

test_that("the twins agree with the order-exact references in every range of four columns", {
  # p = 9: two ranges of four columns and a remainder, split over threads in
  # every way; a zero weight, and a negative one in the plain terms (in the
  # robust ones its square root is NaN, and a NaN would hide every column's
  # other terms, as it does in the twin comparisons above)
  d <- design_case(300, 9, seed = 9, specials = FALSE)
  d$w[3] <- 0
  dn <- d
  dn$w[50] <- -0.5
  refs <- list(s = ref_score(dn$X, dn$w, dn$r), H = ref_hessian(dn$X, dn$w, dn$r),
               sR = lapply(1:2, function(m) ref_scoreR(d$X, d$w, d$r, m)),
               HR = lapply(1:2, function(m) ref_hessianR(d$X, d$w, d$r, m)))
  expect_false(anyNA(c(refs$s, refs$H, unlist(refs$sR), unlist(refs$HR))))
  for (t in counts) {
    lab <- sprintf("%d threads", t)
    expect_bits(call_Call("score_call", dn$X, dn$w, dn$r, t), refs$s, paste("score_call", lab))
    expect_bits(call_Call("Hessian_call", dn$X, dn$w, dn$r, t), refs$H, paste("Hessian_call", lab))
    for (m in 1:2) {
      expect_bits(call_Call("scoreR_call", d$X, d$w, d$r, m, t), refs$sR[[m]],
                  sprintf("scoreR_call method %d, %s", m, lab))
      expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, m, t), refs$HR[[m]],
                  sprintf("HessianR_call method %d, %s", m, lab))
    }
  }
})

test_that("a twin agrees with the order-exact references, symmetric to the bit", {
  d <- design_case(300, 6, seed = 5, specials = FALSE)
  for (t in c(1L, 7L)) {
    H <- call_Call("Hessian_call", d$X, d$w, d$r, t)
    expect_bits(H, ref_hessian(d$X, d$w, d$r))
    expect_bits(H, t(H))
    expect_bits(call_Call("score_call", d$X, d$w, d$r, t), ref_score(d$X, d$w, d$r))
    for (m in 1:2) {
      expect_bits(call_Call("HessianR_call", d$X, d$w, d$r, m, t), ref_hessianR(d$X, d$w, d$r, m))
      expect_bits(call_Call("scoreR_call", d$X, d$w, d$r, m, t), ref_scoreR(d$X, d$w, d$r, m))
    }
  }
})

# Residuals on and around every cut-off: HuberWeight's 2.5, Huber's s*k and
# TukeyWeight's s*c (s = 0.5, k = 2, c = 4: bounds 1 and 2), with the
# specials; the neighbours of each tie one ulp away.
cutoff_values <- function() {
  ties <- c(2.5, 1, 2)
  c(ties, -ties, nextafter_up(ties), -nextafter_up(ties), nextafter_down(ties),
    0, neg_zero(), Inf, -Inf, NaN, NA, 5e-324, -5e-324, 1.7e308)
}
nextafter_up <- function(x) x * (1 + .Machine$double.eps)
nextafter_down <- function(x) x * (1 - .Machine$double.eps / 2)

test_that("the element-wise twins give their entry points' bits, ties and specials included", {
  x0 <- cutoff_values()
  expect_true(all(nextafter_up(c(2.5, 1, 2)) > c(2.5, 1, 2)))
  expect_true(all(nextafter_down(c(2.5, 1, 2)) < c(2.5, 1, 2)))
  # one thread below 2^16 elements, two from 2^16; 3 * 2^15 + 7 cut into
  # parts with remainders; 2^23 + 3 elements make two chunks
  sizes <- c(0, length(x0), 2^16 - 1, 2^16, 3 * 2^15 + 7, 2^23 + 3)
  scales <- list(c(0.5, 2, 4), c(0, 2, 4), c(NaN, 2, 4), c(0.5, NaN, -1))
  for (n in sizes) {
    set.seed(n)
    x <- rep_len(c(x0, stats::rnorm(97) * 3), n)
    hw <- call_Call("HuberWeight", x)
    for (t in counts) {
      expect_bits(call_Call("HuberWeight_call", x, t), hw,
                  sprintf("HuberWeight_call, n = %d, %d threads", n, t))
    }
    for (sc in if (n < 2^20) scales else scales[1]) {
      s <- sc[1]; k <- sc[2]; cc <- sc[3]
      huber <- call_C("Huber", x, double(n), as.integer(n), s, k)[[2]]
      tukey <- call_Call("TukeyWeight", x, s, cc)
      for (t in counts) {
        lab <- sprintf("n = %d, s = %g, k = %g, c = %g, %d threads", n, s, k, cc, t)
        expect_bits(call_Call("Huber_call", x, s, k, t), huber, paste("Huber_call", lab))
        expect_bits(call_Call("TukeyWeight_call", x, s, cc, t), tukey, paste("TukeyWeight_call", lab))
      }
    }
  }
})

test_that("the R functions give the twins' bits at every vekra_threads()", {
  old <- getOption("vekra.threads")
  withr::defer(options(vekra.threads = old))
  d <- design_case(3001, 9, seed = 8)
  x <- special_mix(stats::rnorm(70001) * 3)
  ref <- list(
    s = call_Call("score", d$X, d$w, d$r), H = call_Call("Hessian", d$X, d$w, d$r),
    sR = call_Call("scoreR", d$X, d$w, d$r, 2L), HR = call_Call("HessianR", d$X, d$w, d$r, 1L),
    hw = call_C("Huber", x, double(length(x)), length(x), 0.5, 2)[[2]],
    hws = call_Call("HuberWeight", x), bw = call_Call("TukeyWeight", x, 0.5, 4))
  for (t in counts) {
    vekra_threads(t)
    expect_bits(variance_score(d$X, d$w, d$r), ref$s)
    expect_bits(variance_information(d$X, d$w, d$r), ref$H)
    expect_bits(robust_variance_score(d$X, d$w, d$r, "biweight"), ref$sR)
    expect_bits(robust_variance_information(d$X, d$w, d$r, "huber"), ref$HR)
    expect_bits(huber_weights(x, 0.5, 2), ref$hw)
    expect_bits(huber_weights_standardized(x), ref$hws)
    expect_bits(biweight_weights(x, 0.5, 4), ref$bw)
  }
})

test_that("the twins refuse broken arguments, threads included", {
  X <- matrix(1, 3, 2)
  expect_error(call_Call("Hessian_call", X, rep(1, 3), rep(1, 3), 2),
               "Hessian_call: 'threads' is a double vector of length 1; an integer scalar is expected",
               fixed = TRUE)
  expect_error(call_Call("score_call", X, rep(1, 3), rep(1, 3), integer(0)), "'threads'", fixed = TRUE)
  expect_error(call_Call("HessianR_call", X, rep(1, 2), rep(1, 3), 1L, 2L),
               "HessianR_call: 'w' has 2 elements", fixed = TRUE)
  expect_error(call_Call("Huber_call", 1:3 + 0, 1, "a", 1L), "Huber_call: 'k'", fixed = TRUE)
  expect_error(call_Call("TukeyWeight_call", 1:3, 1, 1, 1L), "TukeyWeight_call: 'r'", fixed = TRUE)
  # a count that cannot be a thread count is one thread
  x <- stats::rnorm(10)
  for (t in c(NA_integer_, -5L, 0L, .Machine$integer.max)) {
    expect_bits(call_Call("HuberWeight_call", x, t), call_Call("HuberWeight", x))
    expect_bits(call_Call("Hessian_call", X, rep(1, 3), c(1, 2, 3), t),
                call_Call("Hessian", X, rep(1, 3), c(1, 2, 3)))
  }
})

test_that("vekra_threads() defaults to the cores R may use within OMP_THREAD_LIMIT and R CMD check's limit", {
  old <- getOption("vekra.threads")
  env <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  withr::defer({
    options(vekra.threads = old)
    for (v in names(env)) if (is.na(env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(env[v]))
  })
  options(vekra.threads = NULL)
  Sys.unsetenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"))
  omp <- call_Call("vekra_max_threads")
  cores <- parallel::detectCores()
  expect_identical(vekra_threads(), min(16L, as.integer(cores), omp))
  Sys.setenv(OMP_THREAD_LIMIT = "3")
  expect_identical(vekra_threads(), min(3L, as.integer(cores), omp))
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(vekra_threads(), min(2L, as.integer(cores), omp))
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "false")
  expect_identical(vekra_threads(), min(3L, as.integer(cores), omp))
  # a count set above the limits is lowered to them; the old one comes back
  before <- vekra_threads(1000L)
  expect_identical(before, min(3L, as.integer(cores), omp))
  expect_identical(vekra_threads(), min(3L, omp))
  expect_identical(vekra_threads(1L), min(3L, omp))
  expect_identical(vekra_threads(), 1L)
  expect_error(vekra_threads(0), "at least one thread")
  expect_error(vekra_threads(NA), "'n' is missing")
})

test_that("an option vekra.threads that is not a whole number of threads is refused by name", {
  old <- getOption("vekra.threads")
  withr::defer(options(vekra.threads = old))
  x <- stats::rnorm(10)
  d <- design_case(20, 2, seed = 1)
  readers <- list(
    vekra_threads = function() vekra_threads(),
    huber_weights_standardized = function() huber_weights_standardized(x),
    variance_information = function() variance_information(d$X, d$w, d$r),
    block_means = function() block_means(cbind(x, x), rep(1:2, 5)))
  bad <- list(list(function() 2, "a function"), list(Inf, "Inf"), list(-Inf, "-Inf"),
              list("abc", '"abc"'), list("3", '"3"'), list(0, "0"), list(0L, "0"),
              list(-1, "-1"), list(NA, "NA"), list(NA_integer_, "NA"), list(NaN, "NaN"),
              list(2.5, "2.5"), list(TRUE, "TRUE"), list(c(2, 3), "a double vector of length 2"),
              list(integer(0), "an integer vector of length 0"),
              list(factor("2"), "a factor of length 1"))
  for (b in bad) {
    options(vekra.threads = b[[1]])
    msg <- sprintf("vekra_threads(): option 'vekra.threads' is %s; a whole number of threads >= 1 is expected",
                   b[[2]])
    for (r in names(readers)) {
      expect_error(expect_no_warning(readers[[r]]()), msg, fixed = TRUE,
                   label = sprintf("%s() with vekra.threads = %s", r, b[[2]]))
    }
    # vekra_threads(n) replaces it: no count was in use before
    expect_identical(vekra_threads(1L), NA_integer_)
    expect_identical(vekra_threads(), 1L)
  }
  # whole numbers of any type and size are counts, capped by the limits
  vekra_threads(1000L)
  limit <- vekra_threads()
  for (good in list(1, 1L, 2, 2L, 1e12, .Machine$integer.max)) {
    options(vekra.threads = good)
    expect_identical(vekra_threads(), as.integer(min(good, limit)))
    expect_bits(huber_weights_standardized(x), call_Call("HuberWeight", x))
  }
})
