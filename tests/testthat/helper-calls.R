# The table of the library's entry points (and of the package's exported R
# functions) with generators of valid arguments, read by the protection test
# (test-protection.R) and by the native checks in tools/native/: gctorture,
# valgrind on representative calls, the cross-build battery and the fuzz
# driver. It lives here because R CMD check runs the tests from the built
# tarball, which leaves tools/ out; the tools source it by path.
#
# Each entry is list(name, iface, gen): iface is ".C", ".Call" or "R" (an
# exported R function of the package, called by name); gen(sz) returns
#   list(args = <named list, in call order>, roles = <character, one per arg>,
#        n = <observations>, K = <groups>, p = <columns>, reads_codes = <lgl>)
# for valid input of the sizes in sz (n, K, p and, optionally, the robust
# method code). The roles say what each argument is:
#   y      double vector whose length sets n (.Call) -- not shortened
#   obs    double vector read at every observation (length n)
#   codes  integer group codes, read at every observation, checked against K
#   K      integer count that sizes a result or the per-group arrays
#   grp    double vector read at every group (length K) or, for Q, m*q
#   bK     double vector of group values whose length is K -- not shortened
#   isc    integer scalar with no range (m, p, method)
#   thr    integer thread count, the last argument of the threaded twins
#          (any value is valid: below 2, or for small inputs, one thread)
#   dsc    double scalar
#   str    character scalar (the method of an R function)
#   X      design or block matrix whose rows must match n
#   Ymat   response block of Bresid, whose rows set n -- not shortened
#   Bmat   group matrix of Bresid (K x p)
#   P      left factor of the effect variances (m x q)
#   Knull  integer count of groups, or NULL (the largest code)
#   isizes integer group sizes, one per group, or NULL (counted)
#   iscnull integer scalar with no range (per_group), or NULL (the common size)
#   lgl    logical flag
#   who    the R function's names for the messages: c(function, codes argument)
#   Fmat   block of features in rows (p x n), whose columns set n
#   Vmat   K x p matrix of variances, beside a Bmat of the same shape
#   parts  list of 2K-row double matrices (blocks' means above their sums of squares)
#   codes2 integer group codes with every group at least twice (not made a sequence)
#   cnt    .C int scalar count (n, p or K)
#   Cisc   .C int scalar with no range
#   Cdsc   .C double scalar
#   Ccodes .C int array of codes
#   Cin    .C double input array
#   Csizes .C int array of group sizes
#   out    .C double output array

gen_real <- function(n) {
  # magnitudes that differ widely, with exact zeros of both signs now and then
  x <- stats::rnorm(n) * 10^sample(-4:4, n, replace = TRUE)
  if (n > 3 && stats::runif(1) < 0.2) x[sample.int(n, 2)] <- c(0, 1 / -Inf)
  x
}
gen_positive <- function(n) (stats::rexp(n) + 0.05) * 10^sample(-4:4, n, replace = TRUE)
gen_codes <- function(n, K) sample.int(K, n, replace = TRUE)

entry <- function(name, iface, gen) list(name = name, iface = iface, gen = gen)

new_case <- function(args, roles, n, K, p = 1L, reads_codes = n > 0) {
  stopifnot(length(args) == length(roles))
  list(args = args, roles = roles, n = n, K = K, p = p, reads_codes = reads_codes)
}


# The robust method code: the one the sizes name, else mostly 1 (Huber) or 2
# (biweight) and now and then a code that selects neither (nothing is summed).
gen_method <- function(s) {
  if (!is.null(s$method)) s$method else sample(0:3, 1, prob = c(1, 3, 3, 1))
}

# A routine of the R interface: gen(s) gives list(args, roles) for its data,
# and n when it differs from s$n (the codes are read, and checked, whenever
# n > 0); the R function's names (and, with threads, a thread count) are
# appended as its last arguments.
interface_entry <- function(name, gen, threads = FALSE) {
  entry(name, ".Call", function(s) {
    d <- gen(s)
    n <- if (is.null(d$n)) s$n else d$n
    args <- c(d$args, list(caller = c("vekra_fuzz", "g")))
    roles <- c(d$roles, "who")
    if (threads) {
      args$threads <- gen_threads()
      roles <- c(roles, "isc")
    }
    new_case(args, roles, n, s$K, if (threads) s$p else 1L, reads_codes = n > 0)
  })
}
# Thread counts that cross the kernels' splits (on any machine: the count
# asked for is used, bounded only by the size of the work): 1 to 16 threads,
# or NA (one thread).
gen_threads <- function() sample(c(1L, 2L, 3L, 16L, NA_integer_), 1, prob = c(3, 3, 2, 1, 1))
# Group sizes: the counts of the codes, or NULL (the routine counts them).
maybe_sizes <- function(codes, K) if (stats::runif(1) < 0.5) tabulate(codes, K) else NULL
# Codes for the balanced effects: per_group given with any codes, or NULL
# with K groups of equal size (n rounded down to a multiple of K).
balanced_or_not <- function(n, K) {
  if (stats::runif(1) < 0.5) return(list(n = n, codes = gen_codes(n, K), per_group = max(1L, n %/% K)))
  m <- n %/% K
  list(n = K * m, codes = sample(rep(seq_len(K), m)), per_group = NULL)
}

# The effect variances: m = K - 1 rows of P for betavar and TSbetavar
# (betavar also allows fewer), and their twins.
gen_betavar <- function(s) with(s, {
  m <- sample(c(K - 1L, max(0L, K - 2L), 0L), 1); q <- p
  new_case(list(P = matrix(gen_real(m * q), m, q), Q = gen_real(m * q), v = gen_positive(K), K = K),
           c("P", "grp", "grp", "K"), n, K, p, reads_codes = FALSE)
})
gen_tsbetavar <- function(s) with(s, {
  K <- max(2L, K); m <- K - 1L; q <- p
  new_case(list(P = matrix(gen_real(m * q), m, q), Q = gen_real(m * q), v = gen_positive(K), K = K),
           c("P", "grp", "grp", "K"), n, K, p, reads_codes = FALSE)
})

entry_table <- list(
  # --- .C ----------------------------------------------------------------
  entry("ymean", ".C", function(s) with(s, new_case(
    list(y = gen_real(n), K = K, codes = gen_codes(n, K), n = n,
         sizes = tabulate(gen_codes(n, K), K), means = double(K)),
    c("Cin", "cnt", "Ccodes", "cnt", "Csizes", "out"), n, K))),
  entry("ymean1", ".C", function(s) with(s, {
    codes <- gen_codes(n, K)
    new_case(list(y = gen_real(n), K = K, codes = codes, n = n,
                  sizes = tabulate(codes, K), means = double(K), resid = double(n)),
             c("Cin", "cnt", "Ccodes", "cnt", "Csizes", "out", "out"), n, K)
  })),
  entry("Huber", ".C", function(s) with(s, new_case(
    list(r = gen_real(n), w = double(n), n = n, s = stats::rexp(1), k = 1.345),
    c("Cin", "out", "cnt", "Cdsc", "Cdsc"), n, K, reads_codes = FALSE))),
  entry("bmean", ".C", function(s) with(s, {
    codes <- gen_codes(n, K)
    new_case(list(Y = gen_real(n * p), n = n, p = p, codes = codes,
                  sizes = tabulate(codes, K), K = K, means = double(K * p),
                  resid = double(n * p)),
             c("Cin", "cnt", "cnt", "Ccodes", "Csizes", "cnt", "out", "out"), n, K, p,
             reads_codes = n > 0 && p > 0)
  })),
  entry("Wbmean", ".C", function(s) with(s, new_case(
    list(Y = gen_real(n * p), n = n, p = p, codes = gen_codes(n, K), w = gen_positive(n), K = K,
         wsum = double(K), means = double(K * p), resid = double(n * p)),
    c("Cin", "cnt", "cnt", "Ccodes", "Cin", "cnt", "out", "out", "out"), n, K, p))),
  entry("Anovabmean", ".C", function(s) with(s, new_case(
    list(Y = gen_real(n * p), n = n, p = p, codes = gen_codes(n, K), K = K,
         m = max(1L, n %/% K), eff = double(K * p), resid = double(n * p)),
    c("Cin", "cnt", "cnt", "Ccodes", "cnt", "Cisc", "out", "out"), n, K, p,
    reads_codes = n > 0 && p > 0))),
  entry("UAnovabmean", ".C", function(s) with(s, new_case(
    list(Y = gen_real(n * p), n = n, p = p, codes = gen_codes(n, K), K = K,
         v = gen_positive(K), eff = double(K * p)),
    c("Cin", "cnt", "cnt", "Ccodes", "cnt", "Cin", "out"), n, K, p,
    reads_codes = n > 0 && p > 0))),

  # --- .Call: group summaries and residuals --------------------------------
  entry("sumweight", ".Call", function(s) with(s, new_case(
    list(w = gen_real(n), codes = gen_codes(n, K), K = K), c("y", "codes", "K"), n, K))),
  entry("w2", ".Call", function(s) with(s, new_case(
    list(w = gen_real(n), codes = gen_codes(n, K), K = K), c("y", "codes", "K"), n, K))),
  entry("Wymean", ".Call", function(s) with(s, new_case(
    list(y = gen_real(n), codes = gen_codes(n, K), K = K, v = gen_positive(K)),
    c("y", "codes", "K", "grp"), n, K))),
  entry("Yresid", ".Call", function(s) with(s, new_case(
    list(y = gen_real(n), b = gen_real(K), codes = gen_codes(n, K)),
    c("y", "bK", "codes"), n, K))),
  entry("resid", ".Call", function(s) with(s, new_case(
    list(y = gen_real(n), codes = gen_codes(n, K), b = gen_real(K)),
    c("y", "codes", "bK"), n, K))),
  entry("fittedvalue", ".Call", function(s) with(s, new_case(
    list(e = gen_real(n), b = gen_real(K), codes = gen_codes(n, K)),
    c("y", "bK", "codes"), n, K))),
  entry("Wyresid", ".Call", function(s) with(s, new_case(
    list(y = gen_real(n), codes = gen_codes(n, K), K = K, w = gen_positive(n)),
    c("y", "codes", "K", "obs"), n, K))),
  entry("Anovamean", ".Call", function(s) with(s, new_case(
    list(y = gen_real(n), codes = gen_codes(n, K), K = K, m = max(1L, n %/% K)),
    c("y", "codes", "K", "isc"), n, K))),
  entry("UAnovamean", ".Call", function(s) with(s, new_case(
    list(y = gen_real(n), v = gen_positive(K), K = K, codes = gen_codes(n, K)),
    c("y", "grp", "K", "codes"), n, K))),
  entry("Bresid", ".Call", function(s) with(s, new_case(
    list(Y = matrix(gen_real(n * p), n, p), B = matrix(gen_real(K * p), K, p),
         codes = gen_codes(n, K)),
    c("Ymat", "Bmat", "codes"), n, K, p, reads_codes = n > 0 && p > 0))),

  # --- .Call: the R interface's own routines --------------------------------
  entry("vekra_max_threads", ".Call", function(s) new_case(list(), character(0), 0L, 1L,
                                                             reads_codes = FALSE)),
  entry("vekra_init", ".Call", function(s) new_case(list(), character(0), 0L, 1L,
                                                      reads_codes = FALSE)),
  entry("vekra_thread_room", ".Call", function(s) new_case(list(n = gen_threads()), "thr", 0L, 1L,
                                                             reads_codes = FALSE)),
  entry("vekra_threads_in_use", ".Call", function(s) new_case(list(cores = gen_threads()), "thr",
                                                                0L, 1L, reads_codes = FALSE)),
  entry("vekra_thread_limit", ".Call", function(s) new_case(list(), character(0), 0L, 1L,
                                                              reads_codes = FALSE)),
  interface_entry("ymean_call", function(s) with(s, {
    codes <- gen_codes(n, K)
    list(args = list(y = gen_real(n), codes = codes, ngroups = K, sizes = maybe_sizes(codes, K)),
         roles = c("y", "codes", "Knull", "isizes"))
  })),
  interface_entry("ymean1_call", function(s) with(s, {
    codes <- gen_codes(n, K)
    list(args = list(y = gen_real(n), codes = codes, ngroups = K, sizes = maybe_sizes(codes, K)),
         roles = c("y", "codes", "Knull", "isizes"))
  })),
  interface_entry("sumweight_call", function(s) with(s, list(
    args = list(x = gen_real(n), codes = gen_codes(n, K), ngroups = K),
    roles = c("y", "codes", "Knull")))),
  interface_entry("w2_call", function(s) with(s, list(
    args = list(x = gen_real(n), codes = gen_codes(n, K), ngroups = K),
    roles = c("y", "codes", "Knull")))),
  interface_entry("Wymean_call", function(s) with(s, list(
    args = list(y = gen_real(n), codes = gen_codes(n, K), ngroups = K, variances = gen_positive(K)),
    roles = c("y", "codes", "K", "grp")))),
  interface_entry("resid_call", function(s) with(s, list(
    args = list(y = gen_real(n), codes = gen_codes(n, K), values = gen_real(K)),
    roles = c("y", "codes", "bK")))),
  interface_entry("fittedvalue_call", function(s) with(s, list(
    args = list(base = gen_real(n), values = gen_real(K), codes = gen_codes(n, K)),
    roles = c("y", "bK", "codes")))),
  interface_entry("Wyresid_call", function(s) with(s, list(
    args = list(y = gen_real(n), codes = gen_codes(n, K), ngroups = K, w = gen_positive(n)),
    roles = c("y", "codes", "Knull", "obs")))),
  interface_entry("Anovamean_call", function(s) with(s, {
    d <- balanced_or_not(n, K)
    list(args = list(y = gen_real(d$n), codes = d$codes, ngroups = K, per_group = d$per_group),
         roles = c("y", "codes", "Knull", "iscnull"), n = d$n)
  })),
  interface_entry("UAnovamean_call", function(s) with(s, list(
    args = list(y = gen_real(n), variances = gen_positive(K), ngroups = K, codes = gen_codes(n, K)),
    roles = c("y", "grp", "Knull", "codes")))),
  interface_entry("bmean_call", function(s) with(s, {
    codes <- gen_codes(n, K)
    sizes <- maybe_sizes(codes, K)
    list(args = list(Y = matrix(gen_real(n * p), n, p), codes = codes, ngroups = K, sizes = sizes,
                     residuals = stats::runif(1) < 0.7),
         roles = c("Ymat", "codes", "Knull", "isizes", "lgl"))
  }), threads = TRUE),
  interface_entry("Wbmean_call", function(s) with(s, list(
    args = list(Y = matrix(gen_real(n * p), n, p), codes = gen_codes(n, K), ngroups = K,
                w = gen_positive(n)),
    roles = c("Ymat", "codes", "Knull", "obs"))), threads = TRUE),
  interface_entry("Bresid_call", function(s) with(s, list(
    args = list(Y = matrix(gen_real(n * p), n, p), values = matrix(gen_real(K * p), K, p),
                codes = gen_codes(n, K)),
    roles = c("Ymat", "Bmat", "codes"))), threads = TRUE),
  interface_entry("Anovabmean_call", function(s) with(s, {
    d <- balanced_or_not(n, K)
    list(args = list(Y = matrix(gen_real(d$n * p), d$n, p), codes = d$codes, ngroups = K,
                     per_group = d$per_group),
         roles = c("Ymat", "codes", "Knull", "iscnull"), n = d$n)
  }), threads = TRUE),
  interface_entry("UAnovabmean_call", function(s) with(s, list(
    args = list(Y = matrix(gen_real(n * p), n, p), codes = gen_codes(n, K), ngroups = K,
                variances = gen_positive(K)),
    roles = c("Ymat", "codes", "K", "grp"))), threads = TRUE),
  interface_entry("block_rss_call", function(s) with(s, list(
    args = list(Y = matrix(gen_real(n * p), n, p), codes = gen_codes(n, K),
                means = matrix(gen_real(K * p), K, p)),
    roles = c("Ymat", "codes", "Bmat"))), threads = TRUE),
  interface_entry("bmean_rows_call", function(s) with(s, {
    codes <- gen_codes(n, K)
    sizes <- maybe_sizes(codes, K)
    list(args = list(Y = matrix(gen_real(p * n), p, n), codes = codes, ngroups = K, sizes = sizes),
         roles = c("Fmat", "codes", "Knull", "isizes"))
  }), threads = TRUE),
  interface_entry("block_rss_rows_call", function(s) with(s, list(
    args = list(Y = matrix(gen_real(p * n), p, n), codes = gen_codes(n, K),
                means = matrix(gen_real(K * p), K, p)),
    roles = c("Fmat", "codes", "Bmat"))), threads = TRUE),
  entry("precision_effects_of_means_call", ".Call", function(s) with(s, new_case(
    list(M = matrix(gen_real(K * p), K, p), V = matrix(gen_positive(K * p), K, p),
         threads = gen_threads()),
    c("Bmat", "Vmat", "isc"), n, K, p, reads_codes = FALSE))),

  entry("oneway_summaries_call", ".Call", function(s) with(s, {
    codes <- gen_codes(n, K)
    rows <- stats::runif(1) < 0.5
    Y <- if (rows) matrix(gen_real(p * n), p, n) else matrix(gen_real(n * p), n, p)
    new_case(list(Y = Y, codes = codes, sizes = tabulate(codes, K), rows = rows,
                  ml = stats::runif(1) < 0.5, dims = NULL, threads = gen_threads()),
             c(if (rows) "Fmat" else "Ymat", "codes", "bK", "lgl", "lgl", "iscnull", "isc"), n, K, p)
  })),
  entry("oneway_stats_call", ".Call", function(s) with(s, {
    K2 <- max(2L, K)
    new_case(list(M = matrix(gen_real(K2 * p), K2, p), V = matrix(gen_positive(K2 * p), K2, p),
                  W = matrix(gen_positive(K2 * p), K2, p), sizes = sample(2:9, K2, TRUE),
                  center = sample(0:1, 1), scale = NULL, dims = NULL, threads = gen_threads()),
             c("Bmat", "Vmat", "Vmat", "bK", "isc", "iscnull", "iscnull", "isc"), n, K2, p,
             reads_codes = FALSE)
  })),

  entry("f_upper_tail_call", ".Call", function(s) with(s, new_case(
    list(f = abs(gen_real(n)), df1 = gen_positive(n), df2 = gen_positive(n), threads = gen_threads()),
    c("y", "obs", "obs", "thr"), n, K, reads_codes = FALSE))),

  entry("oneway_fit_call", ".Call", function(s) with(s, {
    K2 <- max(2L, K)
    n2 <- max(n, 2L * K2)
    codes <- sample(c(rep(seq_len(K2), 2L), gen_codes(n2 - 2L * K2, K2)))
    rows <- stats::runif(1) < 0.5
    Y <- if (rows) matrix(gen_real(p * n2), p, n2) else matrix(gen_real(n2 * p), n2, p)
    new_case(list(Y = Y, codes = codes, sizes = tabulate(codes, K2), rows = rows,
                  ml = stats::runif(1) < 0.5, center = sample(0:1, 1), dims = NULL,
                  threads = gen_threads()),
             c(if (rows) "Fmat" else "Ymat", "codes2", "bK", "lgl", "lgl", "isc", "iscnull", "isc"),
             n2, K2, p)
  })),
  entry("oneway_parts_call", ".Call", function(s) with(s, {
    K2 <- max(2L, K)
    cuts <- sort(unique(c(0L, sample.int(p, min(p, 3L)) , p)))
    parts <- lapply(seq_len(length(cuts) - 1L), function(i) {
      w <- cuts[i + 1L] - cuts[i]
      rbind(matrix(gen_real(K2 * w), K2, w), matrix(gen_positive(K2 * w), K2, w))
    })
    new_case(list(parts = parts, sizes = sample(2:9, K2, TRUE), ml = stats::runif(1) < 0.5,
                  center = sample(0:1, 1), dims = NULL, threads = gen_threads()),
             c("parts", "bK", "lgl", "isc", "iscnull", "isc"), n, K2, p, reads_codes = FALSE)
  })),

  # --- .Call: robust pieces ------------------------------------------------
  entry("HuberWeight", ".Call", function(s) with(s, new_case(
    list(x = gen_real(n)), "y", n, K, reads_codes = FALSE))),
  entry("TukeyWeight", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), s = stats::rexp(1), c = 4.685), c("y", "dsc", "dsc"), n, K,
    reads_codes = FALSE))),
  entry("Huberscale", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), p = p, s = stats::rexp(1), k = 1.5),
    c("y", "isc", "dsc", "dsc"), n, K, reads_codes = FALSE))),
  entry("Tukeyscale", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), p = p, s = stats::rexp(1), c = 1.548),
    c("y", "isc", "dsc", "dsc"), n, K, reads_codes = FALSE))),
  entry("Robustobj", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), s = stats::rexp(1), c = 1.5, method = gen_method(s)),
    c("y", "dsc", "dsc", "isc"), n, K, reads_codes = FALSE))),
  entry("Robustvar", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), p = p, c = 1.5, s = stats::rexp(1), method = gen_method(s)),
    c("y", "isc", "dsc", "dsc", "isc"), n, K, reads_codes = FALSE))),

  # --- .Call: variance model -------------------------------------------------
  entry("score", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n)),
    c("X", "obs", "y"), n, K, p, reads_codes = FALSE))),
  entry("Hessian", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n)),
    c("X", "obs", "y"), n, K, p, reads_codes = FALSE))),
  entry("scoreR", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n),
         method = gen_method(s)),
    c("X", "obs", "y", "isc"), n, K, p, reads_codes = FALSE))),
  entry("HessianR", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n),
         method = gen_method(s)),
    c("X", "obs", "y", "isc"), n, K, p, reads_codes = FALSE))),

  # --- .Call: the R interface's threaded twins --------------------------------
  entry("Huber_call", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), s = stats::rexp(1), k = 1.345, threads = gen_threads()),
    c("y", "dsc", "dsc", "thr"), n, K, reads_codes = FALSE))),
  entry("HuberWeight_call", ".Call", function(s) with(s, new_case(
    list(x = gen_real(n), threads = gen_threads()), c("y", "thr"), n, K, reads_codes = FALSE))),
  entry("TukeyWeight_call", ".Call", function(s) with(s, new_case(
    list(r = gen_real(n), s = stats::rexp(1), c = 4.685, threads = gen_threads()),
    c("y", "dsc", "dsc", "thr"), n, K, reads_codes = FALSE))),
  entry("score_call", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n),
         threads = gen_threads()),
    c("X", "obs", "y", "thr"), n, K, p, reads_codes = FALSE))),
  entry("Hessian_call", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n),
         threads = gen_threads()),
    c("X", "obs", "y", "thr"), n, K, p, reads_codes = FALSE))),
  entry("scoreR_call", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n),
         method = gen_method(s), threads = gen_threads()),
    c("X", "obs", "y", "isc", "thr"), n, K, p, reads_codes = FALSE))),
  entry("HessianR_call", ".Call", function(s) with(s, new_case(
    list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n),
         method = gen_method(s), threads = gen_threads()),
    c("X", "obs", "y", "isc", "thr"), n, K, p, reads_codes = FALSE))),

  # --- .Call: effect variances ---------------------------------------------
  entry("betavar", ".Call", gen_betavar),
  entry("Rbetavar", ".Call", function(s) with(s, {
    m <- K - 1L; q <- p
    new_case(list(P = matrix(gen_real(m * q), m, q), Q = gen_real(m * q), v = gen_positive(m)),
             c("P", "grp", "grp"), n, K, p, reads_codes = FALSE)
  })),
  entry("TSbetavar", ".Call", gen_tsbetavar),
  # the R interface's twins of betavar and TSbetavar: the same arguments
  entry("betavar_call", ".Call", gen_betavar),
  entry("TSbetavar_call", ".Call", gen_tsbetavar)
)

# ---------------------------------------------------------------------------
# The package's exported R functions, called by name with the same roles.
# They coerce and check in R before calling the library, so for them only
# valid input has a required outcome (a value); for broken input any value
# or R error will do, and a crash, hang or imbalance is a failure. An entry
# whose function the installed package does not export is skipped.

r_grouped_entry <- function(name, extra = NULL, extra_role = NULL, first = "y",
                            per_group = FALSE) {
  entry(name, "R", function(s) with(s, {
    a <- list(gen_real(n), gen_codes(n, K))
    names(a) <- c(first, "g")
    roles <- c("y", "codes")
    if (!is.null(extra)) {
      a[[extra]] <- if (extra_role == "obs") gen_positive(n) else gen_positive(K)
      roles <- c(roles, extra_role)
    }
    a$ngroups <- K
    roles <- c(roles, "K")
    if (per_group) { a$per_group <- max(1L, n %/% K); roles <- c(roles, "isc") }
    new_case(a, roles, n, K)
  }))
}
r_block_entry <- function(name, extra = NULL, extra_role = NULL, per_group = FALSE) {
  entry(name, "R", function(s) with(s, {
    a <- list(Y = matrix(gen_real(n * p), n, p), g = gen_codes(n, K))
    roles <- c("Ymat", "codes")
    if (!is.null(extra)) {
      a[[extra]] <- switch(extra_role, obs = gen_positive(n), grp = gen_positive(K),
                           Bmat = matrix(gen_real(K * p), K, p))
      roles <- c(roles, extra_role)
    }
    a$ngroups <- K
    roles <- c(roles, "K")
    if (per_group) { a$per_group <- max(1L, n %/% K); roles <- c(roles, "isc") }
    new_case(a, roles, n, K, p)
  }))
}
r_design_entry <- function(name) entry(name, "R", function(s) with(s, new_case(
  list(X = matrix(gen_real(n * p), n, p), w = gen_positive(n), r = gen_real(n)),
  c("X", "obs", "y"), n, K, p)))
r_factors_entry <- function(name, with_K, rows = function(K) K - 1L, vlen = function(K) K,
                            even = FALSE) {
  entry(name, "R", function(s) with(s, {
    K <- max(2L, K)
    if (even) K <- K + K %% 2L   # two halves of paired groups
    m <- rows(K); q <- p
    a <- list(P = matrix(gen_real(m * q), m, q), Q = gen_real(m * q), gen_positive(vlen(K)))
    names(a)[3] <- if (with_K) "variances" else "values"
    roles <- c("P", "grp", "grp")
    if (with_K) { a$ngroups <- K; roles <- c(roles, "K") }
    new_case(a, roles, n, K, p)
  }))
}

entry_table <- c(entry_table, list(
  r_grouped_entry("group_means"), r_grouped_entry("group_means_residuals"),
  r_grouped_entry("group_sums", first = "x"), r_grouped_entry("group_sumsq", first = "x"),
  r_grouped_entry("group_precision_sums", "variances", "grp"),
  r_grouped_entry("group_residuals", "values", "grp"),
  r_grouped_entry("group_fitted", "values", "grp", first = "base"),
  r_grouped_entry("weighted_group_residuals", "w", "obs"),
  r_grouped_entry("group_effects", per_group = TRUE), r_grouped_entry("precision_group_effects", "variances", "grp"),
  r_block_entry("block_means"), r_block_entry("weighted_block_means", "w", "obs"),
  r_block_entry("block_residuals", "values", "Bmat"), r_block_entry("block_effects", per_group = TRUE),
  r_block_entry("precision_block_effects", "variances", "grp"),
  entry("huber_weights", "R", function(s) with(s, new_case(
    list(r = gen_real(n), scale = stats::rexp(1), k = 1.345), c("y", "dsc", "dsc"), n, K))),
  entry("huber_weights_standardized", "R", function(s) with(s, new_case(
    list(x = gen_real(n)), "y", n, K))),
  entry("biweight_weights", "R", function(s) with(s, new_case(
    list(r = gen_real(n), scale = stats::rexp(1), c = 4.685), c("y", "dsc", "dsc"), n, K))),
  entry("huber_scale_step", "R", function(s) with(s, new_case(
    list(r = gen_real(max(n, p + 1L)), p = p, scale = stats::rexp(1), k = 1.5),
    c("y", "isc", "dsc", "dsc"), n, K))),
  entry("biweight_scale_step", "R", function(s) with(s, new_case(
    list(r = gen_real(max(n, p + 1L)), p = p, scale = stats::rexp(1), c = 1.548),
    c("y", "isc", "dsc", "dsc"), n, K))),
  entry("robust_objective", "R", function(s) with(s, new_case(
    list(r = gen_real(n), scale = stats::rexp(1), c = 1.5,
         method = sample(c("huber", "biweight"), 1)), c("y", "dsc", "dsc", "str"), n, K))),
  entry("m_variance_factor", "R", function(s) with(s, new_case(
    list(r = gen_real(max(n, p + 1L)), p = p, scale = stats::rexp(1), c = 1.5,
         method = sample(c("huber", "biweight"), 1)), c("y", "isc", "dsc", "dsc", "str"), n, K))),
  r_design_entry("variance_score"), r_design_entry("variance_information"),
  r_design_entry("robust_variance_score"), r_design_entry("robust_variance_information"),
  r_factors_entry("effect_variances", TRUE),
  r_factors_entry("row_effect_variances", FALSE, vlen = function(K) K - 1L),
  r_factors_entry("paired_effect_variances", TRUE, even = TRUE)
))

# ---------------------------------------------------------------------------
# Representative calls: every entry point of the library at fixed sizes from
# a fixed seed. "typical" gives results and scratch of more than 16 doubles
# (R takes those from malloc, so a use after an unprotected collection reads
# released memory); "many_groups" has thousands of groups (4200, beyond 1024
# and 4096, sizes the kernels once tabulated on the stack); "wide" gives more rows than a block holds (399 at 41
# columns in a 16384-double buffer) and column blocks of 4 plus one; "sequence"
# passes the codes of every .Call entry point as an ALTREP compact sequence
# 1..n, whose INTEGER() R allocates on first use.
representative_sizes <- list(
  typical = list(n = 300L, K = 40L, p = 3L, method = 1L),
  many_groups = list(n = 3000L, K = 4200L, p = 2L, method = 1L),
  wide = list(n = 1000L, K = 40L, p = 41L, method = 2L),
  sequence = list(n = 300L, K = 300L, p = 3L, method = 2L)
)

# A named list of calls, each a case of the table with its name and iface
# (what invoke_entry() takes). Sets the random seed.
representative_calls <- function(seed = 42) {
  set.seed(seed)
  calls <- list()
  for (size in names(representative_sizes)) {
    for (e in Filter(function(e) e$iface != "R", entry_table)) {
      case <- e$gen(representative_sizes[[size]])
      if (size == "sequence") {
        if (e$iface != ".Call" || !"codes" %in% case$roles) next
        case$args[[which(case$roles == "codes")]] <- seq_len(case$n)
      }
      calls[[paste(e$name, size, sep = "_")]] <- c(list(name = e$name, iface = e$iface), case)
    }
  }
  calls
}

# Calls that must raise an error, each its entry point's typical call with one
# argument changed. The first six fail a check after their result (and, for
# Wyresid, the scratch) exists; the others fail before anything is allocated.
failing_changes <- list(
  sumweight_code_past_K = list("sumweight", "codes", function(x, K) replace(x, length(x), K + 1L)),
  Wyresid_code_NA = list("Wyresid", "codes", function(x, K) replace(x, length(x), NA)),
  Bresid_code_0 = list("Bresid", "codes", function(x, K) replace(x, 7L, 0L)),
  Anovabmean_code_negative = list("Anovabmean", "codes", function(x, K) replace(x, 3L, -1L)),
  bmean_call_code_past_K = list("bmean_call", "codes", function(x, K) replace(x, 5L, K + 1L)),
  sumweight_call_code_NA = list("sumweight_call", "codes", function(x, K) replace(x, 9L, NA)),
  Robustvar_p_NA = list("Robustvar", "p", function(x, K) NA_integer_),
  Hessian_w_short = list("Hessian", "w", function(x, K) x[1:3]),
  TSbetavar_K_mismatch = list("TSbetavar", "K", function(x, K) x + 1L)
)

failing_calls <- function(calls = representative_calls()) {
  lapply(failing_changes, function(f) {
    call <- calls[[paste0(f[[1]], "_typical")]]
    call$args[[f[[2]]]] <- f[[3]](call$args[[f[[2]]]], call$K)
    call
  })
}

# Makes a call of the table: list(name, iface, args).
invoke_entry <- function(call) {
  switch(call$iface,
    ".C" = do.call(.C, c(list(call$name), call$args, list(NAOK = TRUE, PACKAGE = "vekra"))),
    ".Call" = do.call(.Call, c(list(call$name), call$args, list(PACKAGE = "vekra"))),
    "R" = do.call(getExportedValue("vekra", call$name), call$args))
}
