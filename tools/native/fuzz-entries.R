# The table of entry points the fuzz driver calls, and the argument breakers.
#
# Each entry is list(name, iface, gen): iface is ".C", ".Call" or "R" (an
# exported R function of the package, called by name); gen(sz) returns
#   list(args = <named list, in call order>, roles = <character, one per arg>,
#        n = <observations>, K = <groups>, p = <columns>, reads_codes = <lgl>)
# for valid input of the sizes in sz. The roles tell the breakers what each
# argument is:
#   y      double vector whose length sets n (.Call) -- not shortened
#   obs    double vector read at every observation (length n)
#   codes  integer group codes, read at every observation, checked against K
#   K      integer count that sizes a result or the per-group arrays
#   grp    double vector read at every group (length K) or, for Q, m*q
#   bK     double vector of group values whose length is K -- not shortened
#   isc    integer scalar with no range (m, p, method)
#   dsc    double scalar
#   X      design or block matrix whose rows must match n
#   Ymat   response block of Bresid, whose rows set n -- not shortened
#   Bmat   group matrix of Bresid (K x p)
#   P      left factor of the effect variances (m x q)
#   cnt    .C int scalar count (n, p or K)
#   Ccodes .C int array of codes
#   Cin    .C double input array
#   Csizes .C int array of group sizes
#   out    .C double output array
#
# To fuzz an exported R wrapper, add an entry with iface = "R", the wrapper's
# name, and a gen() whose roles use the same words: every breaker then
# applies to it unchanged.

fz_real <- function(n) {
  # magnitudes that differ widely, with exact zeros of both signs now and then
  x <- stats::rnorm(n) * 10^sample(-3:3, n, replace = TRUE)
  if (n > 3 && stats::runif(1) < 0.2) x[sample.int(n, 2)] <- c(0, 1 / -Inf)
  x
}
fz_pos <- function(n) stats::rexp(n) + 0.05
fz_codes <- function(n, K) sample.int(K, n, replace = TRUE)

# Sizes of one call: n observations, K groups, p columns. Mostly small,
# sometimes past the tabulation limits of the kernels (1024 and 4096 groups,
# 512-row blocks, 16384-double row buffers).
fz_sizes <- function(big = FALSE) {
  n <- sample(c(0L, 1L, 2L, 3L, 5L, 17L, 100L, 600L, 2500L), 1,
              prob = c(4, 4, 3, 3, 3, 3, 3, 2, if (big) 1 else 0.2))
  K <- sample(c(1L, 2L, 3L, 4L, 5L, 9L, 30L, 1100L, 4200L), 1,
              prob = c(4, 5, 4, 3, 3, 3, 2, 1, 0.5))
  p <- sample(c(0L, 1L, 2L, 3L, 4L, 5L, 7L, 40L), 1,
              prob = c(2, 4, 3, 3, 2, 2, 2, 1))
  list(n = n, K = K, p = p)
}

fz_entry <- function(name, iface, gen) list(name = name, iface = iface, gen = gen)

fz_mk <- function(args, roles, n, K, p = 1L, reads_codes = n > 0) {
  stopifnot(length(args) == length(roles))
  list(args = args, roles = roles, n = n, K = K, p = p, reads_codes = reads_codes)
}

fz_entries <- list(
  # --- .C ----------------------------------------------------------------
  fz_entry("ymean", ".C", function(s) with(s, fz_mk(
    list(y = fz_real(n), K = K, codes = fz_codes(n, K), n = n,
         sizes = tabulate(fz_codes(n, K), K), means = double(K)),
    c("Cin", "cnt", "Ccodes", "cnt", "Csizes", "out"), n, K))),
  fz_entry("ymean1", ".C", function(s) with(s, {
    codes <- fz_codes(n, K)
    fz_mk(list(y = fz_real(n), K = K, codes = codes, n = n,
               sizes = tabulate(codes, K), means = double(K), resid = double(n)),
          c("Cin", "cnt", "Ccodes", "cnt", "Csizes", "out", "out"), n, K)
  })),
  fz_entry("Huber", ".C", function(s) with(s, fz_mk(
    list(r = fz_real(n), w = double(n), n = n, s = stats::rexp(1), k = 1.345),
    c("Cin", "out", "cnt", "Cdsc", "Cdsc"), n, K, reads_codes = FALSE))),
  fz_entry("bmean", ".C", function(s) with(s, {
    codes <- fz_codes(n, K)
    fz_mk(list(Y = fz_real(n * p), n = n, p = p, codes = codes,
               sizes = tabulate(codes, K), K = K, means = double(K * p),
               resid = double(n * p)),
          c("Cin", "cnt", "cnt", "Ccodes", "Csizes", "cnt", "out", "out"), n, K, p,
          reads_codes = n > 0 && p > 0)
  })),
  fz_entry("Wbmean", ".C", function(s) with(s, fz_mk(
    list(Y = fz_real(n * p), n = n, p = p, codes = fz_codes(n, K), w = fz_pos(n), K = K,
         wsum = double(K), means = double(K * p), resid = double(n * p)),
    c("Cin", "cnt", "cnt", "Ccodes", "Cin", "cnt", "out", "out", "out"), n, K, p))),
  fz_entry("Anovabmean", ".C", function(s) with(s, fz_mk(
    list(Y = fz_real(n * p), n = n, p = p, codes = fz_codes(n, K), K = K,
         m = max(1L, n %/% K), eff = double(K * p), resid = double(n * p)),
    c("Cin", "cnt", "cnt", "Ccodes", "cnt", "Cisc", "out", "out"), n, K, p,
    reads_codes = n > 0 && p > 0))),
  fz_entry("UAnovabmean", ".C", function(s) with(s, fz_mk(
    list(Y = fz_real(n * p), n = n, p = p, codes = fz_codes(n, K), K = K,
         v = fz_pos(K), eff = double(K * p)),
    c("Cin", "cnt", "cnt", "Ccodes", "cnt", "Cin", "out"), n, K, p,
    reads_codes = n > 0 && p > 0))),

  # --- .Call: group summaries and residuals --------------------------------
  fz_entry("sumweight", ".Call", function(s) with(s, fz_mk(
    list(w = fz_real(n), codes = fz_codes(n, K), K = K), c("y", "codes", "K"), n, K))),
  fz_entry("w2", ".Call", function(s) with(s, fz_mk(
    list(w = fz_real(n), codes = fz_codes(n, K), K = K), c("y", "codes", "K"), n, K))),
  fz_entry("Wymean", ".Call", function(s) with(s, fz_mk(
    list(y = fz_real(n), codes = fz_codes(n, K), K = K, v = fz_pos(K)),
    c("y", "codes", "K", "grp"), n, K))),
  fz_entry("Yresid", ".Call", function(s) with(s, fz_mk(
    list(y = fz_real(n), b = fz_real(K), codes = fz_codes(n, K)),
    c("y", "bK", "codes"), n, K))),
  fz_entry("resid", ".Call", function(s) with(s, fz_mk(
    list(y = fz_real(n), codes = fz_codes(n, K), b = fz_real(K)),
    c("y", "codes", "bK"), n, K))),
  fz_entry("fittedvalue", ".Call", function(s) with(s, fz_mk(
    list(e = fz_real(n), b = fz_real(K), codes = fz_codes(n, K)),
    c("y", "bK", "codes"), n, K))),
  fz_entry("Wyresid", ".Call", function(s) with(s, fz_mk(
    list(y = fz_real(n), codes = fz_codes(n, K), K = K, w = fz_pos(n)),
    c("y", "codes", "K", "obs"), n, K))),
  fz_entry("Anovamean", ".Call", function(s) with(s, fz_mk(
    list(y = fz_real(n), codes = fz_codes(n, K), K = K, m = max(1L, n %/% K)),
    c("y", "codes", "K", "isc"), n, K))),
  fz_entry("UAnovamean", ".Call", function(s) with(s, fz_mk(
    list(y = fz_real(n), v = fz_pos(K), K = K, codes = fz_codes(n, K)),
    c("y", "grp", "K", "codes"), n, K))),
  fz_entry("Bresid", ".Call", function(s) with(s, fz_mk(
    list(Y = matrix(fz_real(n * p), n, p), B = matrix(fz_real(K * p), K, p),
         codes = fz_codes(n, K)),
    c("Ymat", "Bmat", "codes"), n, K, p, reads_codes = n > 0 && p > 0))),

  # --- .Call: robust pieces ------------------------------------------------
  fz_entry("HuberWeight", ".Call", function(s) with(s, fz_mk(
    list(x = fz_real(n)), "y", n, K, reads_codes = FALSE))),
  fz_entry("TukeyWeight", ".Call", function(s) with(s, fz_mk(
    list(r = fz_real(n), s = stats::rexp(1), c = 4.685), c("y", "dsc", "dsc"), n, K,
    reads_codes = FALSE))),
  fz_entry("Huberscale", ".Call", function(s) with(s, fz_mk(
    list(r = fz_real(n), p = p, s = stats::rexp(1), k = 1.5),
    c("y", "isc", "dsc", "dsc"), n, K, reads_codes = FALSE))),
  fz_entry("Tukeyscale", ".Call", function(s) with(s, fz_mk(
    list(r = fz_real(n), p = p, s = stats::rexp(1), c = 1.548),
    c("y", "isc", "dsc", "dsc"), n, K, reads_codes = FALSE))),
  fz_entry("Robustobj", ".Call", function(s) with(s, fz_mk(
    list(r = fz_real(n), s = stats::rexp(1), c = 1.5, method = sample(0:3, 1)),
    c("y", "dsc", "dsc", "isc"), n, K, reads_codes = FALSE))),
  fz_entry("Robustvar", ".Call", function(s) with(s, fz_mk(
    list(r = fz_real(n), p = p, c = 1.5, s = stats::rexp(1), method = sample(0:3, 1)),
    c("y", "isc", "dsc", "dsc", "isc"), n, K, reads_codes = FALSE))),

  # --- .Call: variance model -------------------------------------------------
  fz_entry("score", ".Call", function(s) with(s, fz_mk(
    list(X = matrix(fz_real(n * p), n, p), w = fz_pos(n), r = fz_real(n)),
    c("X", "obs", "y"), n, K, p, reads_codes = FALSE))),
  fz_entry("Hessian", ".Call", function(s) with(s, fz_mk(
    list(X = matrix(fz_real(n * p), n, p), w = fz_pos(n), r = fz_real(n)),
    c("X", "obs", "y"), n, K, p, reads_codes = FALSE))),
  fz_entry("scoreR", ".Call", function(s) with(s, fz_mk(
    list(X = matrix(fz_real(n * p), n, p), w = fz_pos(n), r = fz_real(n),
         method = sample(0:3, 1)),
    c("X", "obs", "y", "isc"), n, K, p, reads_codes = FALSE))),
  fz_entry("HessianR", ".Call", function(s) with(s, fz_mk(
    list(X = matrix(fz_real(n * p), n, p), w = fz_pos(n), r = fz_real(n),
         method = sample(0:3, 1)),
    c("X", "obs", "y", "isc"), n, K, p, reads_codes = FALSE))),

  # --- .Call: effect variances ---------------------------------------------
  # m = K - 1 rows of P for betavar and TSbetavar (betavar also allows fewer)
  fz_entry("betavar", ".Call", function(s) with(s, {
    m <- sample(c(K - 1L, max(0L, K - 2L), 0L), 1); q <- p
    fz_mk(list(P = matrix(fz_real(m * q), m, q), Q = fz_real(m * q), v = fz_pos(K), K = K),
          c("P", "grp", "grp", "K"), n, K, p, reads_codes = FALSE)
  })),
  fz_entry("Rbetavar", ".Call", function(s) with(s, {
    m <- K - 1L; q <- p
    fz_mk(list(P = matrix(fz_real(m * q), m, q), Q = fz_real(m * q), v = fz_pos(m)),
          c("P", "grp", "grp"), n, K, p, reads_codes = FALSE)
  })),
  fz_entry("TSbetavar", ".Call", function(s) with(s, {
    K <- max(2L, K); m <- K - 1L; q <- p
    fz_mk(list(P = matrix(fz_real(m * q), m, q), Q = fz_real(m * q), v = fz_pos(K), K = K),
          c("P", "grp", "grp", "K"), n, K, p, reads_codes = FALSE)
  }))
)

# ---------------------------------------------------------------------------
# Breakers. Each takes a valid case and returns list(case, kind, expect) or
# NULL when it does not apply; expect is "error" (the library can and must
# detect it) or "any" (a value or an R error; only a crash, a hang or a
# protection imbalance is a failure).

fz_bad_code_values <- function(K) {
  c(0L, -1L, K + 1L, NA_integer_, .Machine$integer.max, -.Machine$integer.max)
}

fz_pick <- function(roles, want) {
  i <- which(roles %in% want)
  if (length(i) == 0) return(NULL)
  i[sample.int(length(i), 1)]
}

fz_set <- function(case, i, value) {
  case$args[i] <- list(value)
  case
}

fz_breakers <- list(
  # .Call: wrong object kinds (no coercion is made; every one is an error)
  kind = function(case, iface) {
    if (iface == ".C") return(NULL)
    i <- sample.int(length(case$args), 1)
    v <- case$args[[i]]
    alt <- switch(sample.int(7, 1),
      if (is.integer(v)) as.double(v) else if (is.double(v)) as.integer(round(v)) else 1L,
      as.character(v), as.logical(v), NULL, list(v), function() v, new.env())
    list(case = fz_set(case, i, alt), kind = "wrong kind", expect = "error")
  },
  # group codes outside 1..K, NA among them
  code = function(case, iface) {
    i <- fz_pick(case$roles, c("codes", "Ccodes"))
    if (is.null(i) || case$n == 0) return(NULL)
    codes <- case$args[[i]]
    K <- case$K
    codes[sample.int(length(codes), 1)] <- sample(fz_bad_code_values(K), 1)
    list(case = fz_set(case, i, codes), kind = "bad group code",
         expect = if (case$reads_codes) "error" else "any")
  },
  # .Call: a vector shorter than the loop reads
  short = function(case, iface) {
    if (iface == ".C") return(NULL)
    i <- fz_pick(case$roles, c("codes", "obs", "grp", "X"))
    if (is.null(i)) return(NULL)
    v <- case$args[[i]]
    if (case$roles[i] == "X") {
      if (nrow(v) == 0 || ncol(v) == 0) return(NULL)
      v <- v[-1, , drop = FALSE]
    } else {
      if (length(v) == 0) return(NULL)
      if (case$roles[i] == "codes" && !case$reads_codes) return(NULL)
      v <- v[-length(v)]
    }
    list(case = fz_set(case, i, v), kind = "short vector", expect = "error")
  },
  # .Call: an empty scalar
  empty = function(case, iface) {
    i <- fz_pick(case$roles, c("K", "isc", "dsc"))
    if (is.null(i)) return(NULL)
    v <- case$args[[i]][0]
    list(case = fz_set(case, i, v), kind = "empty scalar", expect = "error")
  },
  # negative and NA counts
  negcount = function(case, iface) {
    i <- fz_pick(case$roles, c("K", "cnt"))
    if (is.null(i)) return(NULL)
    v <- sample(c(-1L, -7L, NA_integer_, -.Machine$integer.max), 1)
    list(case = fz_set(case, i, v), kind = "negative or NA count",
         expect = if (case$roles[i] == "K") "error" else "any")
  },
  # .Call: counts so large that the result cannot be allocated (the child
  # runs under a memory limit) or that disagree with the per-group inputs
  hugecount = function(case, iface) {
    i <- fz_pick(case$roles, "K")
    if (is.null(i)) return(NULL)
    v <- sample(c(.Machine$integer.max, .Machine$integer.max - 1L, 1610612736L), 1)
    list(case = fz_set(case, i, v), kind = "huge count", expect = "error")
  },
  # integer scalars without a range: extremes and NA
  intscalar = function(case, iface) {
    i <- fz_pick(case$roles, c("isc", "Cisc"))
    if (is.null(i)) return(NULL)
    v <- sample(c(NA_integer_, -.Machine$integer.max, .Machine$integer.max, -1L, 0L, 3L), 1)
    list(case = fz_set(case, i, v), kind = "extreme integer scalar", expect = "any")
  },
  # non-finite doubles and signed zeros: valid input, propagated
  nonfinite = function(case, iface) {
    i <- fz_pick(case$roles, c("y", "obs", "grp", "bK", "dsc", "X", "Ymat", "Bmat", "P", "Cin", "Cdsc"))
    if (is.null(i) || length(case$args[[i]]) == 0) return(NULL)
    v <- case$args[[i]]
    j <- sample.int(length(v), min(length(v), 3))
    v[j] <- sample(c(NA, NaN, Inf, -Inf, 0, 1 / -Inf, 5e-324, 1.8e308), length(j),
                   replace = TRUE)
    list(case = fz_set(case, i, v), kind = "non-finite values (valid)", expect = "value")
  },
  # ALTREP arguments (valid): codes as a compact integer sequence, whose
  # INTEGER() pointer R materializes (allocating) on first use, and a count
  # taken from one
  altrep = function(case, iface) {
    if (iface == ".C") return(NULL)
    i <- which(case$roles == "codes")
    if (length(i) == 0 || case$n == 0 || case$K < case$n) return(NULL)
    list(case = fz_set(case, i, seq_len(case$n)), kind = "ALTREP codes (valid)",
         expect = "value")
  },
  # .Call: a matrix with no rows and a huge number of columns (no data, but
  # the column count sizes the result, or a loop, in some routines); for the
  # variance model, no observations either
  hugedims = function(case, iface) {
    i <- fz_pick(case$roles, c("X", "Ymat", "P"))
    if (is.null(i)) return(NULL)
    wide <- matrix(numeric(0), 0L, sample(c(1e9, .Machine$integer.max), 1))
    case <- fz_set(case, i, wide)
    if (case$roles[i] == "X") {
      for (j in which(case$roles %in% c("y", "obs"))) case <- fz_set(case, j, numeric(0))
    }
    list(case = case, kind = "huge matrix dims", expect = "any")
  },
  # matrix arguments with dimensions that disagree
  dims = function(case, iface) {
    if ("Bmat" %in% case$roles) {
      i <- which(case$roles == "Bmat"); B <- case$args[[i]]
      if (ncol(B) == 0) return(NULL)
      B <- B[, -1, drop = FALSE]
      return(list(case = fz_set(case, i, B), kind = "wrong matrix dims", expect = "error"))
    }
    if ("P" %in% case$roles && "K" %in% case$roles) {
      i <- which(case$roles == "P"); P <- case$args[[i]]
      K <- case$args[[which(case$roles == "K")]]
      P <- matrix(fz_real((K + 1) * ncol(P)), K + 1L, ncol(P))
      Q <- which(case$roles == "grp")[1]
      case <- fz_set(case, Q, fz_real(length(P)))
      return(list(case = fz_set(case, i, P), kind = "wrong matrix dims", expect = "error"))
    }
    NULL
  },
  # .C: kinds that R's .C passes safely to an int or double array that the
  # routine only reads: logical codes (same width), double codes (twice as
  # wide, so the ints read are garbage but in bounds), character input
  # doubles (pointers of the same width), and NULL, which R's .C refuses
  # itself. R 4.2's .C passes functions, environments and lists as the bare
  # object pointer and raw or integer vectors as narrower arrays: reading
  # them as n doubles overruns, and no routine can know, so none is tried.
  ckind = function(case, iface) {
    if (iface != ".C") return(NULL)
    r <- sample.int(3, 1)
    if (r == 1) {
      i <- which(case$roles == "Ccodes")
      if (length(i) == 0) return(NULL)
      v <- case$args[[i]]
      alt <- if (stats::runif(1) < 0.5) v == 1L else as.double(v) + 0.5
      if (is.logical(alt) && length(alt) > 0 && stats::runif(1) < 0.3) alt[1] <- NA
      return(list(case = fz_set(case, i, alt), kind = "C: logical/double codes",
                  expect = "any"))
    }
    i <- fz_pick(case$roles, c("Cin"))
    if (is.null(i)) return(NULL)
    alt <- if (r == 2) as.character(case$args[[i]]) else NULL
    list(case = fz_set(case, i, alt), kind = if (r == 2) "C: character input" else
         "C: kind refused by .C", expect = if (r == 2) "any" else "error")
  }
)

# ---------------------------------------------------------------------------
# The package's exported R functions, called by name with the same roles.
# They coerce and check in R before calling the library, so for them only
# valid input has a required outcome (a value); for broken input any value
# or R error will do, and a crash, hang or imbalance is a failure. An entry
# whose function the installed package does not export is skipped.

fz_mk_r <- function(args, roles, n, K, p = 1L) fz_mk(args, roles, n, K, p)
fz_r_grouped <- function(name, extra = NULL, extra_role = NULL, first = "y",
                         per_group = FALSE) {
  fz_entry(name, "R", function(s) with(s, {
    a <- list(fz_real(n), fz_codes(n, K))
    names(a) <- c(first, "g")
    roles <- c("y", "codes")
    if (!is.null(extra)) {
      a[[extra]] <- if (extra_role == "obs") fz_pos(n) else fz_pos(K)
      roles <- c(roles, extra_role)
    }
    a$ngroups <- K
    roles <- c(roles, "K")
    if (per_group) { a$per_group <- max(1L, n %/% K); roles <- c(roles, "isc") }
    fz_mk_r(a, roles, n, K)
  }))
}
fz_r_block <- function(name, extra = NULL, extra_role = NULL, per_group = FALSE) {
  fz_entry(name, "R", function(s) with(s, {
    a <- list(Y = matrix(fz_real(n * p), n, p), g = fz_codes(n, K))
    roles <- c("Ymat", "codes")
    if (!is.null(extra)) {
      a[[extra]] <- switch(extra_role, obs = fz_pos(n), grp = fz_pos(K),
                           Bmat = matrix(fz_real(K * p), K, p))
      roles <- c(roles, extra_role)
    }
    a$ngroups <- K
    roles <- c(roles, "K")
    if (per_group) { a$per_group <- max(1L, n %/% K); roles <- c(roles, "isc") }
    fz_mk_r(a, roles, n, K, p)
  }))
}
fz_r_design <- function(name) fz_entry(name, "R", function(s) with(s, fz_mk_r(
  list(X = matrix(fz_real(n * p), n, p), w = fz_pos(n), r = fz_real(n)),
  c("X", "obs", "y"), n, K, p)))
fz_r_factors <- function(name, with_K, rows = function(K) K - 1L, vlen = function(K) K) {
  fz_entry(name, "R", function(s) with(s, {
    K <- max(2L, K); m <- rows(K); q <- p
    a <- list(P = matrix(fz_real(m * q), m, q), Q = fz_real(m * q), fz_pos(vlen(K)))
    names(a)[3] <- if (with_K) "variances" else "values"
    roles <- c("P", "grp", "grp")
    if (with_K) { a$ngroups <- K; roles <- c(roles, "K") }
    fz_mk_r(a, roles, n, K, p)
  }))
}

fz_entries <- c(fz_entries, list(
  fz_r_grouped("group_means"), fz_r_grouped("group_means_residuals"),
  fz_r_grouped("group_sums", first = "x"), fz_r_grouped("group_sumsq", first = "x"),
  fz_r_grouped("group_precision_sums", "variances", "grp"),
  fz_r_grouped("group_residuals", "values", "grp"),
  fz_r_grouped("group_fitted", "values", "grp", first = "base"),
  fz_r_grouped("weighted_group_residuals", "w", "obs"),
  fz_r_grouped("group_effects", per_group = TRUE), fz_r_grouped("precision_group_effects", "variances", "grp"),
  fz_r_block("block_means"), fz_r_block("weighted_block_means", "w", "obs"),
  fz_r_block("block_residuals", "values", "Bmat"), fz_r_block("block_effects", per_group = TRUE),
  fz_r_block("precision_block_effects", "variances", "grp"),
  fz_entry("huber_weights", "R", function(s) with(s, fz_mk_r(
    list(r = fz_real(n), scale = stats::rexp(1), k = 1.345), c("y", "dsc", "dsc"), n, K))),
  fz_entry("huber_weights_standardized", "R", function(s) with(s, fz_mk_r(
    list(x = fz_real(n)), "y", n, K))),
  fz_entry("biweight_weights", "R", function(s) with(s, fz_mk_r(
    list(r = fz_real(n), scale = stats::rexp(1), c = 4.685), c("y", "dsc", "dsc"), n, K))),
  fz_entry("huber_scale_step", "R", function(s) with(s, fz_mk_r(
    list(r = fz_real(n), p = p, scale = stats::rexp(1), k = 1.5),
    c("y", "isc", "dsc", "dsc"), n, K))),
  fz_entry("biweight_scale_step", "R", function(s) with(s, fz_mk_r(
    list(r = fz_real(n), p = p, scale = stats::rexp(1), c = 1.548),
    c("y", "isc", "dsc", "dsc"), n, K))),
  fz_entry("robust_objective", "R", function(s) with(s, fz_mk_r(
    list(r = fz_real(n), scale = stats::rexp(1), c = 1.5,
         method = sample(c("huber", "biweight"), 1)), c("y", "dsc", "dsc", "str"), n, K))),
  fz_entry("m_variance_factor", "R", function(s) with(s, fz_mk_r(
    list(r = fz_real(n), p = p, scale = stats::rexp(1), c = 1.5,
         method = sample(c("huber", "biweight"), 1)), c("y", "isc", "dsc", "dsc", "str"), n, K))),
  fz_r_design("variance_score"), fz_r_design("variance_information"),
  fz_r_design("robust_variance_score"), fz_r_design("robust_variance_information"),
  fz_r_factors("effect_variances", TRUE),
  fz_r_factors("row_effect_variances", FALSE, vlen = function(K) K - 1L),
  fz_r_factors("paired_effect_variances", TRUE)
))
