# Tests of equal group means under unequal variances, column by column: the
# Alexander-Govern test and the parametric bootstrap test. Each takes K x p
# matrices m (group locations) and v (the variances of the locations) and the
# K-vector n of group sizes, and gives one result per column. A location's
# variance carries n_k - 1 degrees of freedom, as in Welch's test.

# m, v and n of matching shapes; returns the number of columns.
check_location_columns <- function(m, v, n, fn) {
  if (!is.matrix(m) || !is.numeric(m)) stop_arg(fn, "m", paste("is", kind_of(m)), "a K x p numeric matrix is expected")
  if (!is.matrix(v) || !is.numeric(v) || !identical(dim(v), dim(m))) {
    stop_arg(fn, "v", if (is.matrix(v)) sprintf("is %d x %d", nrow(v), ncol(v)) else paste("is", kind_of(v)),
             sprintf("a %d x %d numeric matrix, the shape of 'm', is expected", nrow(m), ncol(m)))
  }
  if (!is.numeric(n) || length(n) != nrow(m)) {
    stop_arg(fn, "n", sprintf("has %d elements", length(n)), sprintf("one size per group (%d) is expected", nrow(m)))
  }
  if (nrow(m) < 2L) stop_arg(fn, "m", sprintf("has %d row", nrow(m)), "at least two groups are needed")
  if (anyNA(n) || any(n < 2)) stop_arg(fn, "n", "has a group of fewer than two observations", "every group needs at least two")
  ncol(m)
}

# Alexander and Govern (1994). With weights w_k = 1/v_k and the weighted
# centre c = sum_k w_k m_k / sum_k w_k, each group's t_k = (m_k - c) / sqrt(v_k),
# on nu_k = n_k - 1 degrees of freedom, is carried to an approximate standard
# normal by Hill's (1970) normalising transformation: with a = nu_k - 1/2,
# b = 48 a^2 and c_k = sqrt(a log(1 + t_k^2 / nu_k)),
#   z_k = c_k + (c_k^3 + 3 c_k) / b
#         - (4 c_k^7 + 33 c_k^5 + 240 c_k^3 + 855 c_k) / (10 b^2 + 8 b c_k^4 + 1000 b).
# The statistic sum_k z_k^2 is referred to the chi-square on K - 1 degrees of
# freedom. A column with a variance that is 0 or not finite gets NA.
alexander_govern_columns <- function(m, v, n, fn = "alexander_govern_columns") {
  p <- check_location_columns(m, v, n, fn)
  K <- nrow(m)
  w <- 1 / v
  centre <- colSums(w * m) / colSums(w)
  t <- sweep(m, 2L, centre) / sqrt(v)
  nu <- n - 1
  a <- nu - 0.5
  b <- 48 * a^2
  c <- sqrt(a * log1p(t^2 / nu))
  c2 <- c^2
  z <- c + (c2 + 3) * c / b - (((4 * c2 + 33) * c2 + 240) * c2 + 855) * c / ((10 * b + 8 * c2^2 + 1000) * b)
  statistic <- colSums(z^2)
  statistic[!usable_columns(v)] <- NA_real_
  list(statistic = unname(statistic), df = rep(K - 1, p),
       p.value = unname(stats::pchisq(statistic, K - 1, lower.tail = FALSE)))
}

# Columns whose every variance is positive and finite.
usable_columns <- function(v) colSums(!(is.finite(v) & v > 0)) == 0L

# The parametric bootstrap test of Krishnamoorthy, Lu and Mathew (2007). The
# statistic is
#   T = sum_k m_k^2 / v_k - (sum_k m_k / v_k)^2 / sum_k 1 / v_k,
# computed as sum_k w_k (m_k - c)^2 (the same number, without the
# cancellation of the first form when the locations are large). Under the
# null hypothesis of equal means the locations are drawn as m*_k ~ N(0, v_k)
# and the variances as v*_k = v_k U_k with U_k ~ chi^2_{n_k - 1} / (n_k - 1),
# the first form of T taken on each of B draws, and p = mean(T* >= T).
#
# Writing m*_k = Z_k sqrt(v_k), the statistic of a draw is
#   T* = sum_k Z_k^2 / U_k - (sum_k Z_k / (U_k sqrt(v_k)))^2 / sum_k 1 / (U_k v_k),
# so one set of B standard draws (Z, U) of each group serves every column:
# a column's p-value is the same whatever the other columns are (their
# Monte Carlo errors are correlated). The draws come from `seed` with R's
# default generators (Mersenne-Twister, inversion); the caller's random
# number stream is left as it was. Columns are taken in chunks of at most
# `chunk` elements of B x columns, which bounds the memory whatever p.
# With 3 observations per group the test is conservative (size 0.026-0.044
# at the 5% level for K = 5 and 10 with variance ratios up to 16, where
# Welch's test gives 0.06-0.17); from 5 per group it is within 0.047-0.050
# (bench/size-oneway-tests.R).
bootstrap_means_columns <- function(m, v, n, B = 10000L, seed = 1L, fn = "bootstrap_means_columns",
                                    chunk = 2^21) {
  p <- check_location_columns(m, v, n, fn)
  B <- as_count(B, fn, "B")
  if (B < 1L) stop_arg(fn, "B", "is 0", "at least one bootstrap draw is needed")
  if (length(seed) != 1L || !is.numeric(seed) || is.na(seed) || seed != trunc(seed) ||
      abs(seed) > .Machine$integer.max) {
    stop_arg(fn, "seed", if (length(seed) == 1L) sprintf("is %s", format(seed)) else sprintf("has length %d", length(seed)),
             "a whole number within the integer range is expected")
  }
  K <- nrow(m)
  draws <- with_seed(seed, {
    Z <- matrix(stats::rnorm(K * B), K, B)
    U <- matrix(stats::rchisq(K * B, df = rep(n - 1, B)), K, B) / (n - 1)
    list(Z = Z, U = U)
  })
  ZU <- draws$Z / draws$U               # Z_k / U_k
  iU <- 1 / draws$U
  first <- colSums(draws$Z * ZU)        # sum_k Z_k^2 / U_k, the same for every column

  w <- 1 / v
  statistic <- colSums(w * sweep(m, 2L, colSums(w * m) / colSums(w))^2)
  ok <- usable_columns(v)
  statistic[!ok] <- NA_real_
  exceed <- numeric(p)
  rs <- 1 / sqrt(v)
  per <- max(1L, as.integer(chunk %/% B))
  for (cols in split(which(ok), (seq_len(sum(ok)) - 1L) %/% per)) {
    S1 <- crossprod(ZU, rs[, cols, drop = FALSE])   # sum_k Z_k / (U_k sqrt(v_k)), B x columns
    S0 <- crossprod(iU, w[, cols, drop = FALSE])    # sum_k 1 / (U_k v_k)
    Tstar <- first - S1^2 / S0
    exceed[cols] <- colSums(Tstar >= rep(statistic[cols], each = B))
  }
  p.value <- exceed / B
  p.value[!ok] <- NA_real_
  list(statistic = unname(statistic), p.value = p.value, mc_se = sqrt(p.value * (1 - p.value) / B), B = B)
}

# Evaluates `expr` with the random number stream seeded by `seed` (the default
# generators), then puts the caller's stream back: .Random.seed as it was, or
# absent again, and the generators in use unchanged.
with_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) {
    saved <- get(".Random.seed", envir = env, inherits = FALSE)
    on.exit(assign(".Random.seed", saved, envir = env), add = TRUE)
  } else {
    kinds <- RNGkind()
    on.exit({
      RNGkind(kinds[1L], kinds[2L], kinds[3L])
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    }, add = TRUE)
  }
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  expr
}
