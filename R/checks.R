# Argument checks shared by every exported function. Each takes the calling
# function's name and the argument's name, used only in the error message:
#   fn(): 'arg' <what was wrong>; <what was expected>
# The happy path of each helper is a few primitive tests (closures such as
# is.factor() cost more than the native call on small inputs), so that wrappers
# called in loops on small inputs stay cheap.

stop_arg <- function(fn, arg, what, expected) {
  sep <- if (startsWith(what, "[")) "" else " "  # 'g'[3] is 0
  stop(sprintf("%s(): '%s'%s%s; %s", fn, arg, sep, what, expected), call. = FALSE)
}

kind_of <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.object(x)) return(sprintf("an object of class '%s'", class(x)[1L]))
  t <- typeof(x)
  paste(if (t %in% c("integer", "expression")) "an" else "a", t,
        if (is.matrix(x)) "matrix" else "vector")
}

# The library's counts are 32-bit: longer vectors are refused before any
# result is allocated.
check_length <- function(x, fn, arg) {
  if (length(x) > .Machine$integer.max) {
    stop_arg(fn, arg, sprintf("has %.0f elements", length(x)),
             sprintf("at most %d (2^31 - 1) are supported", .Machine$integer.max))
  }
}

# Numeric data as double; a plain double vector passes through uncopied. A
# classed double (a Date, a difftime, bit64's integer64) is not a plain
# number and is refused, naming its class.
# Wrappers of small routines test the plain case inline,
#   if (!is.double(x) || is.object(x) || length(x) > 2147483647) x <- as_real(x, fn, "x")
# and keep a vector's names inline too: a closure call costs about 1 us.
as_real <- function(x, fn, arg, n = -1L, expected = NULL) {
  if (!is.double(x) || is.object(x)) {
    if (is.object(x) && is.double(x)) {
      stop_arg(fn, arg, sprintf("is an object of class '%s'", class(x)[1L]),
               "plain numbers are expected (convert with as.numeric() where that is meaningful)")
    }
    if (!is.integer(x) || is.object(x)) {
      stop_arg(fn, arg, paste("is", kind_of(x)), "a numeric vector is expected")
    }
    x <- as.double(x)
  }
  if (length(x) > .Machine$integer.max) check_length(x, fn, arg)
  if (n >= 0L && length(x) != n) {
    stop_arg(fn, arg, sprintf("has %d elements", length(x)),
             sprintf("%d are expected (%s)", n, expected))
  }
  x
}

# A numeric scalar as double; NA and NaN are allowed (they propagate).
as_real_scalar <- function(x, fn, arg) {
  if (length(x) != 1L || is.object(x) || !(is.double(x) || is.integer(x))) {
    stop_arg(fn, arg, sprintf("is %s of length %d", kind_of(x), length(x)),
             "a single number is expected")
  }
  if (is.double(x)) x else as.double(x)
}

# A count (number of groups, parameters, observations per group): one
# whole, non-negative, non-missing number, returned as an integer.
as_count <- function(x, fn, arg) {
  if (is.integer(x) && length(x) == 1L && !is.na(x) && x >= 0L && !is.object(x)) return(x)
  if (length(x) == 1L && is.na(x)) stop_arg(fn, arg, "is missing", "a count is expected")
  if (length(x) != 1L || !is.numeric(x) || is.factor(x)) {
    stop_arg(fn, arg, sprintf("is %s of length %d", kind_of(x), length(x)),
             "a single non-negative whole number is expected")
  }
  if (x < 0) stop_arg(fn, arg, sprintf("is %s", format(x)), "a count cannot be negative")
  if (x != trunc(x) || x > .Machine$integer.max) {
    stop_arg(fn, arg, sprintf("is %s", format(x)), "a whole number within the integer range is expected")
  }
  as.integer(x)
}

# Group sizes: one whole number per group, or NULL (the routine then counts
# the observations of each group). Missing and negative sizes are found by
# the native routine; sizes held as doubles are converted here.
as_sizes <- function(x, K, fn, arg = "sizes") {
  if (is.null(x)) return(NULL)
  if (is.double(x) && !is.object(x) && all(is.na(x) | (x == trunc(x) & abs(x) <= .Machine$integer.max))) {
    x <- as.integer(x)
  }
  if (!is.integer(x) || is.object(x)) {
    stop_arg(fn, arg, paste("is", kind_of(x)), "whole-number group sizes are expected")
  }
  if (!is.null(K) && length(x) != K) {
    stop_arg(fn, arg, sprintf("has %d elements", length(x)), sprintf("one size per group (%d) is expected", K))
  }
  x
}

# Group codes, checked in constant time: their kind and length. `g` is a
# factor (its levels give the number of groups and the names of per-group
# results) or whole-number codes in 1..ngroups. Returns list(codes, K, names,
# caller): K is the number of groups, from the factor's levels, from
# `ngroups`, or from `K`, the length of the per-group argument named
# `K_from`; NULL when it is the largest code, which the native routine finds.
# The routine checks every code in the pass that reads it (and counts the
# groups where it needs their sizes) and reports a bad one in this function's
# words: `caller` holds the function's name, the codes' name ("g") and
# `K_from`. The codes of a factor are the factor itself (an integer vector to
# the library), so that no copy is made.
grouping <- function(g, ngroups, n, fn, K = NULL, K_from = NULL) {
  lev <- NULL
  if (is.integer(g) && !is.object(g)) {
    codes <- g
  } else if (inherits(g, "factor")) {
    lev <- attr(g, "levels")
    if (!is.null(ngroups) && !identical(as_count(ngroups, fn, "ngroups"), length(lev))) {
      stop_arg(fn, "ngroups", sprintf("is %s but 'g' has %d levels", format(ngroups), length(lev)),
               "leave it out for a factor, or give the number of levels")
    }
    # length() dispatches on a factor, at a fixed cost that matters only for
    # short vectors: those are unclassed (a small copy), long ones passed as
    # they are
    codes <- if (n <= 4096L) unclass(g) else g
    K <- length(lev)
    K_from <- ngroups <- NULL
  } else if (is.double(g) && !is.object(g)) {
    # codes held as doubles are converted (a copy) and checked on the way
    bad <- which(!is.na(g) & (g != trunc(g) | abs(g) > .Machine$integer.max))
    if (length(bad)) {
      stop_arg(fn, "g", sprintf("[%d] is %s", bad[1L], exact_number(g[bad[1L]])),
               "group codes are whole numbers 1..ngroups")
    }
    codes <- as.integer(g)
  } else {
    stop_arg(fn, "g", paste("is", kind_of(g)), "a factor or integer group codes are expected")
  }
  if (length(codes) != n) {
    stop_arg(fn, "g", sprintf("has %d elements", length(codes)),
             sprintf("one group code per observation (%d) is expected", n))
  }
  if (!is.null(ngroups)) {
    K <- as_count(ngroups, fn, "ngroups")
    K_from <- NULL
  }
  list(codes = codes, K = K, names = lev, caller = c(fn, "g", K_from))
}

# The groups of a fit, as a factor without unused levels. One rule with
# grouping() (whose native routines check factors' levels and codes as they
# read them): a factor with unique levels and codes within them, character
# (or logical) labels, or whole-number codes within the integer range, held
# as integers or doubles. Numbers that are not whole are refused, not made
# into groups by their printed digits (factor() would merge 1 and
# 1 + 1e-15); a covariate given as `g` is named as such. Missing values are
# left to the caller.
as_groups <- function(g, fn, arg) {
  if (is.factor(g)) {
    lev <- attr(g, "levels")
    check_factor_levels(lev, fn, arg)
    codes <- as.integer(unclass(g))
    bad <- which(!is.na(codes) & (codes < 1L | codes > length(lev)))
    if (length(bad)) {
      stop_arg(fn, arg, sprintf("[%d] has the code %d with %d levels", bad[1L], codes[bad[1L]], length(lev)),
               "a factor whose codes lie within its levels is expected")
    }
    return(droplevels(g))
  }
  if (is.double(g) && !is.object(g)) {
    bad <- which(!is.na(g) & (g != trunc(g) | abs(g) > .Machine$integer.max))
    if (length(bad)) {
      first <- sprintf("'%s'[%d] is %s", arg, bad[1L], exact_number(g[bad[1L]]))
      values <- unique(g[!is.na(g)])
      fractional <- sum(values != trunc(values))
      expected <- "groups are a factor, character labels or whole-number codes"
      if (fractional >= 5L && length(values) > length(g) / 4) {
        stop_arg(fn, arg, sprintf("looks like a continuous covariate: %d distinct values among %d observations, %d of them not whole numbers (%s)",
                                  length(values), length(g), fractional, first),
                 paste0(expected, " (factor(", arg, ") for one group per value, cut(", arg, ", breaks) for classes)"))
      }
      stop_arg(fn, arg, sprintf("[%d] is %s", bad[1L], exact_number(g[bad[1L]])),
               paste(expected, "within the integer range"))
    }
    g <- as.integer(g)
  }
  factor(g)
}

# A formula 'response ~ group' with one grouping variable; '.' stands for
# the variables of `data` other than the response (as in lm()) and is
# expanded before they are counted. Returns the formula, expanded.
one_group_formula <- function(f, data, fn, arg = "y") {
  if (!inherits(f, "formula") || length(f) != 3L) {
    stop_arg(fn, arg, sprintf("is the formula %s", deparse1(f)),
             "a formula 'response ~ group' with one grouping variable is expected")
  }
  if ("." %in% all.vars(f[[3L]])) {
    if (is.null(data)) {
      stop_arg(fn, arg, sprintf("is the formula %s, and there is no 'data' for '.' to stand for", deparse1(f)),
               "the grouping variable named, or 'data' with the response and one grouping variable")
    }
    dotted <- deparse1(f)
    # terms() reads only the names of `data`: a stand-in with those names
    # keeps a matrix in a list from being split into columns
    nm <- names(data)
    stand <- structure(rep(list(NA), length(nm)), names = nm, row.names = 1L, class = "data.frame")
    f <- stats::formula(stats::terms(f, data = stand))
    vars <- setdiff(all.vars(f[[3L]]), ".")
    if (length(vars) != 1L || "." %in% all.vars(f[[3L]])) {
      stop_arg(fn, arg, sprintf("is the formula %s, where '.' stands for %s", dotted,
                                if (length(vars)) sprintf("%d variables (%s)", length(vars), paste(vars, collapse = ", "))
                                else "no variable"),
               "one grouping variable is expected: name it, as in response ~ group")
    }
    return(f)
  }
  vars <- all.vars(f[[3L]])
  if (length(vars) != 1L) {
    stop_arg(fn, arg, sprintf("is the formula %s", deparse1(f)),
             "a formula 'response ~ group' with one grouping variable is expected")
  }
  f
}

# A cluster of parallel::makeCluster() to split a fit across: at least one
# worker, each a socket node (PSOCK or FORK) with an open connection that no
# earlier call left halfway through a message or found broken (see
# R/cluster.R).
check_cluster <- function(cl, fn) {
  expected <- "a cluster from parallel::makeCluster() is expected"
  if (!inherits(cl, "cluster")) stop_arg(fn, "cl", paste("is", kind_of(cl)), expected)
  if (length(cl) == 0L) stop_arg(fn, "cl", "is a cluster without workers", "a cluster with at least one worker is expected")
  for (i in seq_along(cl)) {
    node <- cl[[i]]
    if (!is.list(node) || !inherits(node, c("SOCKnode", "SOCK0node")) || !inherits(node$con, "sockconn")) {
      stop_arg(fn, "cl", sprintf("[[%d]] is %s", i, if (is.list(node) && is.object(node)) sprintf("a node of class '%s'", class(node)[1L]) else kind_of(node)),
               "the workers of a cluster from parallel::makeCluster() (PSOCK or FORK) are expected")
    }
    if (!isTRUE(tryCatch(isOpen(node$con), error = function(e) FALSE))) {
      stop_arg(fn, "cl", sprintf("[[%d]] has a closed connection", i),
               "a running cluster is expected (this one was stopped, or its worker is gone)")
    }
    st <- node_state(node)
    if (st$state %in% c("sending", "receiving")) {
      stop_arg(fn, "cl", sprintf("worker %d was left halfway through %s by an interrupted call", i,
                                 if (st$state == "sending") "receiving a job" else "sending its result"),
               "a cluster in a known state is expected: stop this one with parallel::stopCluster() and make a new one")
    }
    if (st$state == "dead") {
      stop_arg(fn, "cl", sprintf("worker %d stopped answering in an earlier call (%s)", i, st$why),
               sprintf("a cluster whose workers answer is expected: stop the other workers with parallel::stopCluster(cl[-%d]) and make a new cluster", i))
    }
  }
  invisible(cl)
}

# The variance formula of fit_hetero_lm(): '.' stands, as in lm(), for the
# variables of `data` other than the mean formula's response.
variance_formula <- function(variance, formula, data, fn) {
  if (!("." %in% all.vars(variance[[2L]]))) return(variance)
  if (is.null(data)) {
    stop_arg(fn, "variance", sprintf("is %s, and there is no 'data' for '.' to stand for", deparse1(variance)),
             "the variables of the variance model named, or 'data'")
  }
  nm <- names(data)
  stand <- structure(rep(list(NA), length(nm)), names = nm, row.names = 1L, class = "data.frame")
  two <- stats::as.formula(call("~", formula[[2L]], variance[[2L]]), env = environment(variance))
  out <- stats::formula(stats::terms(two, data = stand))[-2L]
  if ("." %in% all.vars(out)) {
    stop_arg(fn, "variance", sprintf("is %s, where '.' stands for no variable of 'data'", deparse1(variance)),
             "the variables of the variance model named")
  }
  environment(out) <- environment(variance)
  out
}

# A factor's levels: character strings, none repeated (a factor built with
# structure() can repeat one, and its groups would be merged by name in one
# place and kept apart by code in another).
check_factor_levels <- function(lev, fn, arg) {
  if (!is.character(lev)) {
    stop_arg(fn, arg, sprintf("has levels that are %s", kind_of(lev)), "a factor's levels are character strings")
  }
  again <- anyDuplicated(lev)
  if (again) {
    stop_arg(fn, arg, sprintf("has the level \"%s\" twice (levels %d and %d)", lev[again],
                              match(lev[again], lev), again),
             "a factor with unique levels is expected")
  }
  invisible(lev)
}

# A number as it is held: the fewest of 15 to 17 significant digits that read
# back as the same double (1 + 1e-15 is not shown as 1).
exact_number <- function(x) {
  for (d in 15:16) {
    s <- format(x, digits = d)
    if (identical(as.numeric(s), x)) return(s)
  }
  format(x, digits = 17)
}

# Per-group data: a numeric vector of one value per group.
as_per_group <- function(x, K, fn, arg) {
  as_real(x, fn, arg, K, "one per group")
}

# A numeric matrix as double; a plain vector is one column.
as_real_matrix <- function(x, fn, arg) {
  if (!is.double(x) || is.object(x)) {
    if (is.object(x) || !is.integer(x)) {
      stop_arg(fn, arg, paste("is", kind_of(x)), "a numeric matrix is expected")
    }
    storage.mode(x) <- "double"
  }
  check_length(x, fn, arg)
  d <- dim(x)
  if (is.null(d)) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  } else if (length(d) != 2L) {
    stop_arg(fn, arg, sprintf("has %d dimensions", length(d)), "a matrix is expected")
  } else if (as.double(d[1L]) * d[2L] != length(x)) {
    # a dim attribute read from a file is not validated by R
    stop_arg(fn, arg, sprintf("claims %d x %d elements but holds %.0f", d[1L], d[2L], length(x)),
             "a matrix whose dim matches its data is expected")
  }
  x
}

# TRUE or FALSE.
as_flag <- function(x, fn, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(fn, arg, paste("is", kind_of(x)), "TRUE or FALSE is expected")
  }
  x
}

# No missing values in data that a fit uses.
check_no_missing <- function(x, fn, arg, expected) {
  if (anyNA(x)) stop_arg(fn, arg, sprintf("has %d missing values", sum(is.na(x))), expected)
  invisible(x)
}

at_least_one_group <- function(K, fn) {
  if (K < 1L) stop_arg(fn, "ngroups", "is 0", "at least one group is needed")
}

check_control <- function(tol, maxit, fn) {
  tol <- as_real_scalar(tol, fn, "tol")
  if (!is.finite(tol) || tol <= 0) {
    stop_arg(fn, "tol", sprintf("is %s", format(tol)), "a positive tolerance is expected")
  }
  maxit <- as_count(maxit, fn, "maxit")
  if (maxit < 1L) stop_arg(fn, "maxit", "is 0", "at least one iteration is needed")
  list(tol = tol, maxit = maxit)
}

positive_scalar <- function(x, fn, arg) {
  x <- as_real_scalar(x, fn, arg)
  if (!is.finite(x) || x <= 0) {
    stop_arg(fn, arg, sprintf("is %s", format(x)), "a positive finite number is expected")
  }
  x
}

# The number of fitted parameters behind n residuals: a count below n.
as_params <- function(p, n, fn, arg = "p") {
  p <- as_count(p, fn, arg)
  if (p >= n) {
    stop_arg(fn, arg, sprintf("is %d with %d residuals", p, n),
             "fewer parameters than residuals are expected (n - p > 0)")
  }
  p
}

# Robust method: "huber" or 1, "biweight" or 2; returned as 1L or 2L.
as_method <- function(method, fn) {
  if (length(method) == 1L && !is.object(method)) {
    if (is.character(method)) {
      if (!is.na(method) && method == "huber") return(1L)
      if (!is.na(method) && method == "biweight") return(2L)
    } else if (is.numeric(method) && !is.na(method) && (method == 1 || method == 2)) {
      return(as.integer(method))
    }
  }
  shown <- if (length(method) == 1L) {
    if (is.character(method)) sprintf("is \"%s\"", method) else sprintf("is %s", format(method))
  } else sprintf("has length %d", length(method))
  stop_arg(fn, "method", shown, "\"huber\" (or 1) or \"biweight\" (or 2) is expected")
}

# Names of per-observation results follow the observations.
keep_names <- function(res, x) {
  nm <- names(x)
  if (!is.null(nm)) names(res) <- nm
  res
}

# One of a set of strings; the first is the default when `x` is the whole
# set (as in a function's formals). Partial matching as in match.arg().
as_choice <- function(x, choices, fn, arg) {
  if (identical(x, choices)) return(choices[[1L]])
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    i <- pmatch(x, choices)
    if (!is.na(i)) return(choices[[i]])
  }
  shown <- if (is.character(x) && length(x) == 1L) sprintf("is \"%s\"", x) else paste("is", kind_of(x))
  listed <- sprintf("\"%s\"", choices)
  listed <- if (length(listed) > 1L) {
    paste(paste(listed[-length(listed)], collapse = ", "), "or", listed[length(listed)])
  } else listed
  stop_arg(fn, arg, shown, paste(listed, "is expected"))
}

# Data of a fit: no missing and no infinite values. `what` names the part
# of the argument at fault ("column 'x' of", "the response of").
check_finite <- function(x, fn, arg, expected, what = NULL) {
  lead <- if (is.null(what)) "has" else paste(what, "has")
  if (anyNA(x)) {
    m <- sum(is.na(x))
    stop_arg(fn, arg, sprintf("%s %d missing value%s", lead, m, if (m == 1L) "" else "s"), expected)
  }
  bad <- !is.finite(x)
  if (any(bad)) {
    m <- sum(bad)
    stop_arg(fn, arg, sprintf("%s %d infinite value%s", lead, m, if (m == 1L) "" else "s"), expected)
  }
  invisible(x)
}

# Every column of a numeric matrix finite, the offending column named.
check_finite_columns <- function(X, fn, arg, expected) {
  if (!anyNA(X) && all(is.finite(X))) return(invisible(X))
  nm <- column_names(X)
  for (j in seq_len(ncol(X))) {
    check_finite(X[, j], fn, arg, expected, sprintf("column '%s'", nm[j]))
  }
  invisible(X)
}

# Column names of a design, with blank or missing names replaced by X<j>.
column_names <- function(X) {
  nm <- colnames(X)
  if (is.null(nm)) nm <- character(ncol(X))
  blank <- is.na(nm) | !nzchar(nm)
  nm[blank] <- paste0("X", seq_len(ncol(X)))[blank]
  nm
}

# A design of full column rank, with more rows than columns when
# `more_rows`; the aliased columns are named. Returns the QR decomposition.
check_full_rank <- function(X, fn, arg, what = "design", more_rows = FALSE) {
  n <- nrow(X)
  p <- ncol(X)
  if (p < 1L) stop_arg(fn, arg, sprintf("gives a %s without columns", what), "at least one column is expected")
  if (more_rows && n <= p) {
    stop_arg(fn, arg, sprintf("gives a %s of %d column%s for %d observation%s", what, p,
                              if (p == 1L) "" else "s", n, if (n == 1L) "" else "s"),
             "more observations than coefficients are expected")
  }
  q <- qr(X)
  if (q$rank < p) {
    aliased <- column_names(X)[q$pivot[seq.int(q$rank + 1L, p)]]
    stop_arg(fn, arg, sprintf("gives a %s of rank %d with %d columns (aliased: %s)", what, q$rank, p,
                              paste(sprintf("'%s'", aliased), collapse = ", ")),
             "a design of full column rank is expected")
  }
  q
}

# Residuals for which a robust scale equation has a positive solution. Its left
# side, sum_i f(r_i / s), falls as s grows from `limit` per nonzero residual
# (s -> 0) to `limit` per infinite one (s -> Inf); the right side (n - p) beta
# must lie strictly between the two.
check_scale_solvable <- function(r, p, limit, beta, fn) {
  n <- length(r)
  target <- (n - p) * beta
  nonzero <- sum(r != 0)
  if (nonzero * limit <= target) {
    stop_arg(fn, "r", sprintf("has %d zeros among %d residuals", n - nonzero, n),
             sprintf("the scale equation has a solution only when more than %s are nonzero",
                     format(target / limit, digits = 4)))
  }
  infinite <- sum(is.infinite(r))
  if (infinite * limit >= target) {
    stop_arg(fn, "r", sprintf("has %d infinite residuals among %d", infinite, n),
             sprintf("the scale equation has a solution only when fewer than %s are infinite",
                     format(target / limit, digits = 4)))
  }
  invisible(r)
}

# A proportion strictly between 0 and 1.
open_unit_scalar <- function(x, fn, arg) {
  x <- as_real_scalar(x, fn, arg)
  if (!(x > 0 && x < 1)) {
    stop_arg(fn, arg, sprintf("is %s", format(x)), "a number strictly between 0 and 1 is expected")
  }
  x
}

# A seed for set.seed(): one whole number.
as_seed <- function(x, fn, arg = "seed") {
  if (length(x) != 1L || !is.numeric(x) || is.object(x) || is.na(x) || x != trunc(x) ||
      abs(x) > .Machine$integer.max) {
    stop_arg(fn, arg, sprintf("is %s of length %d", kind_of(x), length(x)),
             "a single whole number is expected")
  }
  as.integer(x)
}
