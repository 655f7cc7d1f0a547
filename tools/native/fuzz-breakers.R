# The fuzz driver's sizes and argument breakers. The entry points and their
# generators of valid arguments are the table of tests/testthat/helper-calls.R;
# a breaker turns a valid case of that table into a broken one by the roles of
# its arguments.

# Sizes of one call: n observations, K groups, p columns. Mostly small,
# sometimes large (more than 1024 and 4096 groups,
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

# Roles for which NULL is a valid value (the routine then finds the number
# of groups, the sizes or the common group size itself).
fz_nullable <- c("Knull", "isizes", "iscnull")

# A matrix whose dim claims more elements than it holds, as unserialize()
# and readRDS() can return one.
fz_lying_matrix <- function(nrow, ncol) {
  text <- rawToChar(serialize(matrix(1, 1, 1), NULL, ascii = TRUE))
  unserialize(charToRaw(sub("\n2\n1\n1\n", sprintf("\n2\n%d\n%d\n", nrow, ncol), text,
                            fixed = TRUE)))
}

fz_breakers <- list(
  # .Call: wrong object kinds (no coercion is made; every one is an error)
  kind = function(case, iface) {
    if (iface == ".C" || length(case$args) == 0L) return(NULL)
    i <- sample.int(length(case$args), 1)
    v <- case$args[[i]]
    if (is.null(v)) return(NULL)  # a NULL where allowed: any other kind may be valid too
    if (is.list(v)) return(list(case = fz_set(case, i, 1), kind = "wrong kind", expect = "error"))
    alt <- switch(sample.int(7, 1),
      if (is.integer(v)) as.double(v) else if (is.double(v)) as.integer(round(v)) else 1L,
      as.character(v), as.logical(v), NULL, list(v), function() v, new.env())
    if (is.null(alt) && case$roles[i] %in% fz_nullable) {
      return(list(case = fz_set(case, i, NULL), kind = "NULL where allowed", expect = "any"))
    }
    if (!is.null(alt) && identical(typeof(alt), typeof(v))) return(NULL)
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
    i <- fz_pick(case$roles, c("codes", "obs", "grp", "X", "isizes"))
    if (is.null(i)) return(NULL)
    v <- case$args[[i]]
    if (case$roles[i] == "X") {
      if (nrow(v) == 0 || ncol(v) == 0) return(NULL)
      v <- v[-1, , drop = FALSE]
    } else {
      if (length(v) == 0) return(NULL)
      if (case$roles[i] == "codes" && !case$reads_codes) return(NULL)
      if (case$roles[i] == "isizes" && is.null(v)) return(NULL)
      v <- v[-length(v)]
    }
    list(case = fz_set(case, i, v), kind = "short vector", expect = "error")
  },
  # .Call: an empty scalar
  empty = function(case, iface) {
    i <- fz_pick(case$roles, c("K", "Knull", "isc", "iscnull", "dsc", "thr"))
    if (is.null(i)) return(NULL)
    v <- if (is.null(case$args[[i]])) integer(0) else case$args[[i]][0]
    list(case = fz_set(case, i, v), kind = "empty scalar", expect = "error")
  },
  # negative and NA counts
  negcount = function(case, iface) {
    i <- fz_pick(case$roles, c("K", "Knull", "cnt"))
    if (is.null(i)) return(NULL)
    v <- sample(c(-1L, -7L, NA_integer_, -.Machine$integer.max), 1)
    list(case = fz_set(case, i, v), kind = "negative or NA count",
         expect = if (case$roles[i] %in% c("K", "Knull")) "error" else "any")
  },
  # .Call: counts so large that the result cannot be allocated (the child
  # runs under a memory limit) or that disagree with the per-group inputs
  hugecount = function(case, iface) {
    i <- fz_pick(case$roles, c("K", "Knull"))
    if (is.null(i)) return(NULL)
    v <- sample(c(.Machine$integer.max, .Machine$integer.max - 1L, 1610612736L), 1)
    # a block without columns needs no per-group memory when nothing else
    # is sized by K: any outcome will do there
    list(case = fz_set(case, i, v), kind = "huge count",
         expect = if (case$roles[i] == "Knull" && case$p == 0) "any" else "error")
  },
  # integer scalars without a range (thread counts included): extremes and NA
  intscalar = function(case, iface) {
    i <- fz_pick(case$roles, c("isc", "iscnull", "Cisc", "thr"))
    if (is.null(i)) return(NULL)
    v <- sample(c(NA_integer_, -.Machine$integer.max, .Machine$integer.max, -1L, 0L, 3L), 1)
    list(case = fz_set(case, i, v), kind = "extreme integer scalar", expect = "any")
  },
  # non-finite doubles and signed zeros: valid input, propagated
  nonfinite = function(case, iface) {
    i <- fz_pick(case$roles, c("y", "obs", "grp", "bK", "dsc", "X", "Ymat", "Bmat", "Vmat", "Fmat", "P",
                               "Cin", "Cdsc"))
    # (doubles only: integer sizes given under these roles stay integer)
    if (is.null(i) || length(case$args[[i]]) == 0 || !is.double(case$args[[i]])) return(NULL)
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
    i <- fz_pick(case$roles, c("X", "Ymat", "Fmat", "P"))
    if (is.null(i)) return(NULL)
    wide <- matrix(numeric(0), 0L, sample(c(1e9, .Machine$integer.max), 1))
    case <- fz_set(case, i, wide)
    if (case$roles[i] == "X") {
      for (j in which(case$roles %in% c("y", "obs"))) case <- fz_set(case, j, numeric(0))
    }
    list(case = case, kind = "huge matrix dims", expect = "any")
  },
  # .Call: group sizes that are missing or negative
  size = function(case, iface) {
    i <- fz_pick(case$roles, "isizes")
    if (is.null(i) || length(case$args[[i]]) == 0) return(NULL)
    v <- case$args[[i]]
    v[sample.int(length(v), 1)] <- sample(c(NA_integer_, -1L, -.Machine$integer.max), 1)
    list(case = fz_set(case, i, v), kind = "missing or negative size", expect = "error")
  },
  # a matrix whose dim claims more elements than it holds: every .Call
  # routine that reads a matrix, and every R function, must refuse it
  lyingdim = function(case, iface) {
    if (iface == ".C") return(NULL)
    i <- fz_pick(case$roles, c("X", "Ymat", "Fmat", "Bmat", "Vmat", "P"))
    if (is.null(i)) return(NULL)
    d <- dim(case$args[[i]])
    x <- fz_lying_matrix(d[1] + 2L, max(1L, d[2]))  # at least 2 elements claimed, 1 held
    list(case = fz_set(case, i, x), kind = "dim claims more than it holds", expect = "error",
         expect_r = "error")
  },
  # a double with a class (bit64's integer64, a Date): a plain double to the
  # library, refused by the R functions
  classed = function(case, iface) {
    i <- fz_pick(case$roles, c("y", "obs", "grp", "bK", "dsc", "X", "Ymat", "Bmat", "Vmat", "Fmat", "P",
                               "Cin"))
    if (is.null(i) || !is.double(case$args[[i]])) return(NULL)
    v <- case$args[[i]]
    class(v) <- sample(c("integer64", "Date", "difftime"), 1)
    list(case = fz_set(case, i, v), kind = "classed double", expect = "value", expect_r = "error")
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
      P <- matrix(gen_real((K + 1) * ncol(P)), K + 1L, ncol(P))
      Q <- which(case$roles == "grp")[1]
      case <- fz_set(case, Q, gen_real(length(P)))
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
