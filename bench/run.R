# Benchmarks of vekra's entry points against the fastest established R way
# to compute the same numbers, against a plain-C floor built here, and
# against sum() over the same vector. Writes bench/results.md and
# bench/groupsums.png.
#
#   Rscript bench/run.R            # full run (about 15 minutes)
#   Rscript bench/run.R --quick    # small sizes only (or VEKRA_BENCH_QUICK=1)
#
# Run from the repository root. The package is installed from this checkout
# into a temporary library unless VEKRA_LIB names a library that holds it.

quick <- "--quick" %in% commandArgs(TRUE) || nzchar(Sys.getenv("VEKRA_BENCH_QUICK"))
for (p in c("bench", "collapse", "MASS")) {
  if (!requireNamespace(p, quietly = TRUE)) install.packages(p, repos = "https://cloud.r-project.org")
}
suppressPackageStartupMessages(library(collapse))
set_collapse(nthreads = 1L)

cat(sprintf("cores: %d\n", parallel::detectCores()))
cat(sprintf("%s\n", R.version.string))
cat(sprintf("BLAS: %s\n", extSoftVersion()[["BLAS"]]))
cat(sprintf("mode: %s\n", if (quick) "quick" else "full"))

## ---------------------------------------------------------------- set-up
lib <- Sys.getenv("VEKRA_LIB")
if (!nzchar(lib)) {
  lib <- file.path(tempdir(), "vekra-lib")
  dir.create(lib, showWarnings = FALSE)
  st <- system2(file.path(R.home("bin"), "R"),
                c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib), "."),
                stdout = FALSE, stderr = FALSE)
  if (st != 0) stop("R CMD INSTALL failed")
}
library(vekra, lib.loc = lib)
ns <- asNamespace("vekra")
V <- mget(paste0("C_", c("sumweight", "w2", "Wymean", "ymean1", "Yresid", "Wyresid",
                         "bmean", "Wbmean", "Bresid", "Anovabmean", "UAnovabmean",
                         "Huber", "HuberWeight", "TukeyWeight", "Robustobj",
                         "score", "Hessian", "HessianR")), envir = ns)
names(V) <- sub("^C_", "", names(V))

build <- file.path(tempdir(), "floor")
dir.create(build, showWarnings = FALSE)
invisible(file.copy("bench/floor.c", build, overwrite = TRUE))
old <- setwd(build); st <- system(paste(shQuote(file.path(R.home("bin"), "R")),
                                        "CMD SHLIB -o floor.so floor.c"), ignore.stdout = TRUE)
setwd(old)
if (st != 0) stop("R CMD SHLIB bench/floor.c failed")
dll <- dyn.load(file.path(build, "floor.so"))
fl_names <- c("noop_C", "noop_Call", "run_inplace", "f_sumweight", "f_w2", "f_Wymean",
              "f_ymean1", "f_Yresid", "f_Wyresid", "f_bmean_col", "f_bmean_row",
              "f_Wbmean_col", "f_Wbmean_row", "f_Anovabmean_col", "f_Anovabmean_row",
              "f_UAnovabmean_col", "f_UAnovabmean_row", "f_Bresid_col", "f_Bresid_row",
              "f_Huber", "f_HuberWeight", "f_TukeyWeight", "f_Robustobj", "f_score",
              "f_Hessian", "f_HessianR")
F <- lapply(setNames(fl_names, fl_names), function(s) getNativeSymbolInfo(s, dll))
# .C routines called in place (no copies): the address of each routine
addr <- function(sym) sym$address
VA <- lapply(V, addr)
inplace <- function(a, args) .Call(F$run_inplace, a, args)

## ---------------------------------------------------------------- timing
min_time <- if (quick) 0.1 else 0.25
tm <- function(exprs, env = parent.frame()) {
  # exprs: named list of quoted calls, all timed in one run on the same inputs.
  # The calls are timed interleaved: each round evaluates every call once (a
  # batch of calls for the fast ones), in an order rotated from round to
  # round, so that no call is the one that alone grows R's heap or faults in
  # fresh pages; the time reported is the median over the rounds. Each call is
  # wrapped in a byte-compiled loop so that fast calls are timed as a batch
  # with little overhead per evaluation. A minor collection (untimed) precedes
  # every timed batch, so every call starts from the same heap.
  exprs <- exprs[!names(exprs) %in% drop_exprs]
  fns <- lapply(exprs, function(e) {
    # the batch count has a name that no timed expression uses
    f <- eval(call("function", as.pairlist(alist(.bench_reps = )),
                   call("for", as.name(".bench_i"), quote(seq_len(.bench_reps)), e)))
    environment(f) <- env
    compiler::cmpfun(f)
  })
  for (f in fns) f(1L)
  invisible(gc(FALSE))
  pilot <- vapply(fns, function(f) { t0 <- bench::hires_time(); f(1L)
                                     bench::hires_time() - t0 }, 1)
  if (sum(pilot) < 2) for (f in fns) f(1L)   # a second warm-up round when it is cheap
  # batches of at least ~2 ms for the fast calls
  m <- pmax(1L, pmin(20000L, as.integer(ceiling(2e-3 / pmax(pilot, 1e-8)))))
  round_t <- sum(m * pilot)
  # rounds of several seconds (n = 1e6 blocks) vary by a few per cent only
  reps <- as.integer(max(if (round_t > 3) 3L else if (round_t > 0.5) 5L else 9L,
                         min(41L, ceiling(length(fns) * min_time / round_t))))
  res <- matrix(NA_real_, reps, length(fns))
  J <- length(fns)
  for (k in seq_len(reps)) {
    ord <- ((seq_len(J) + k - 2L) %% J) + 1L
    for (j in ord) {
      invisible(gc(FALSE, full = FALSE))
      t0 <- bench::hires_time(); fns[[j]](m[[j]]); res[k, j] <- (bench::hires_time() - t0) / m[[j]]
    }
  }
  setNames(apply(res, 2, median), names(exprs))
}
drop_exprs <- character()   # names of calls that tm() skips (peers too slow at a size)
rows <- list()
add_row <- function(section, entry, size, t, vekra, floor, peers, extra = list()) {
  peers <- intersect(peers, names(t))
  for (k in setdiff(c("floor", "noop", "k_vekra", "k_floor", "k_row", "row"), names(t))) t[[k]] <- NA
  pt <- t[peers]
  best <- names(pt)[which.min(pt)]
  rows[[length(rows) + 1]] <<- c(list(section = section, entry = entry, size = size,
    vekra = t[[vekra]], floor = t[[floor]], sum = t[["sum"]], peer = best,
    peer_t = t[[best]], all = t), extra)
  cat(sprintf("%-10s %-12s %-22s vekra %9.3g  floor %9.3g  %s %9.3g  v/peer %5.2f  v/floor %5.2f\n",
              section, entry, size, t[[vekra]], t[[floor]], best, t[[best]],
              t[[vekra]] / t[[best]], t[[vekra]] / t[[floor]]))
  flush.console()
}

bits_same <- function(a, b) identical(unlist(lapply(a, function(x) writeBin(as.double(x), raw()))),
                                      unlist(lapply(b, function(x) writeBin(as.double(x), raw()))))
set.seed(20240601)

## ------------------------------------------------- bit check of the floors
# The floors must compute the same numbers as vekra, or a ratio means nothing.
local({
  n <- 2000L; K <- 37L; p <- 7L
  codes <- sample.int(K, n, TRUE); sizes <- tabulate(codes, K)
  y <- rnorm(n); w <- rexp(n); v <- c(0, rexp(K - 1)); b <- rnorm(K)
  Y <- matrix(rnorm(n * p), n); B <- matrix(rnorm(K * p), K); X <- matrix(rnorm(n * 5), n)
  r <- rnorm(n) * 3
  chk <- list(
    sumweight = list(.Call(V$sumweight, w, codes, K), .Call(F$f_sumweight, w, codes, K)),
    w2 = list(.Call(V$w2, w, codes, K), .Call(F$f_w2, w, codes, K)),
    Wymean = list(.Call(V$Wymean, y, codes, K, v), .Call(F$f_Wymean, y, codes, K, v)),
    ymean1 = list(.C(V$ymean1, y, K, codes, n, sizes, double(K), double(n))[6:7],
                  .C(F$f_ymean1, y, K, codes, n, sizes, double(K), double(n))[6:7]),
    Yresid = list(.Call(V$Yresid, y, b, codes), .Call(F$f_Yresid, y, b, codes)),
    Wyresid = list(.Call(V$Wyresid, y, codes, K, w), .Call(F$f_Wyresid, y, codes, K, w)),
    bmean = list(.C(V$bmean, Y, n, p, codes, sizes, K, double(K * p), double(n * p))[7:8],
                 .C(F$f_bmean_col, Y, n, p, codes, sizes, K, double(K * p), double(n * p))[7:8]),
    bmean_row = list(.C(V$bmean, Y, n, p, codes, sizes, K, double(K * p), double(n * p))[7:8],
                     .C(F$f_bmean_row, Y, n, p, codes, sizes, K, double(K * p), double(n * p))[7:8]),
    Wbmean = list(.C(V$Wbmean, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[7:9],
                  .C(F$f_Wbmean_col, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[7:9]),
    Wbmean_row = list(.C(V$Wbmean, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[7:9],
                  .C(F$f_Wbmean_row, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[7:9]),
    Bresid = list(.Call(V$Bresid, Y, B, codes), .Call(F$f_Bresid_col, Y, B, codes)),
    Bresid_row = list(.Call(V$Bresid, Y, B, codes), .Call(F$f_Bresid_row, Y, B, codes)),
    Anovabmean = list(.C(V$Anovabmean, Y, n, p, codes, K, 54L, double(K * p), double(n * p))[7:8],
                      .C(F$f_Anovabmean_col, Y, n, p, codes, K, 54L, double(K * p), double(n * p))[7:8]),
    Anovabmean_row = list(.C(V$Anovabmean, Y, n, p, codes, K, 54L, double(K * p), double(n * p))[7:8],
                      .C(F$f_Anovabmean_row, Y, n, p, codes, K, 54L, double(K * p), double(n * p))[7:8]),
    UAnovabmean = list(.C(V$UAnovabmean, Y, n, p, codes, K, v, double(K * p))[7],
                       .C(F$f_UAnovabmean_col, Y, n, p, codes, K, v, double(K * p))[7]),
    UAnovabmean_row = list(.C(V$UAnovabmean, Y, n, p, codes, K, v, double(K * p))[7],
                       .C(F$f_UAnovabmean_row, Y, n, p, codes, K, v, double(K * p))[7]),
    Huber = list(.C(V$Huber, r, double(n), n, 1.3, 1.5)[2], .C(F$f_Huber, r, double(n), n, 1.3, 1.5)[2]),
    HuberWeight = list(.Call(V$HuberWeight, r), .Call(F$f_HuberWeight, r)),
    TukeyWeight = list(.Call(V$TukeyWeight, r, 1.3, 4.685), .Call(F$f_TukeyWeight, r, 1.3, 4.685)),
    Robustobj1 = list(.Call(V$Robustobj, r, 1.3, 1.5, 1L), .Call(F$f_Robustobj, r, 1.3, 1.5, 1L)),
    Robustobj2 = list(.Call(V$Robustobj, r, 1.3, 4.6, 2L), .Call(F$f_Robustobj, r, 1.3, 4.6, 2L)),
    score = list(.Call(V$score, X, w, r), .Call(F$f_score, X, w, r)),
    Hessian = list(.Call(V$Hessian, X, w, r), .Call(F$f_Hessian, X, w, r)),
    HessianR1 = list(.Call(V$HessianR, X, w, r, 1L), .Call(F$f_HessianR, X, w, r, 1L)),
    HessianR2 = list(.Call(V$HessianR, X, w, r, 2L), .Call(F$f_HessianR, X, w, r, 2L)))
  ok <- vapply(chk, function(z) bits_same(as.list(z[[1]]), as.list(z[[2]])), NA)
  cat(sprintf("floors give vekra's bits: %d of %d%s\n", sum(ok), length(ok),
              if (all(ok)) "" else paste(" -- differ:", paste(names(ok)[!ok], collapse = ", "))))
})

## -------------------------------------------------------- grouped families
ns_g <- if (quick) c(1e3, 1e5) else c(1e3, 1e5, 1e7)
Ks <- c(10L, 1000L, 100000L)
for (n in ns_g) {
  n <- as.integer(n)
  y <- rnorm(n); w <- rexp(n)
  for (K in Ks) {
    codes <- sample.int(K, n, TRUE)   # unsorted
    f <- factor(codes, levels = seq_len(K))
    sizes <- tabulate(codes, K)
    v <- rexp(K); b <- rnorm(K)
    size <- sprintf("n=%.0e K=%.0e", n, K)
    g1 <- function(v) { g <- 1 / v; g[v == 0] <- 1; g }
    t <- tm(list(
      vekra = quote(.Call(V$sumweight, w, codes, K)),
      floor = quote(.Call(F$f_sumweight, w, codes, K)),
      rowsum = quote(rowsum(w, codes)),
      fsum = quote(fsum(w, f)),
      sum = quote(sum(w))))
    add_row("groupsum", "sumweight", size, t, "vekra", "floor", c("rowsum", "fsum"),
            list(n = n, K = K))
    t <- tm(list(
      vekra = quote(.Call(V$w2, w, codes, K)),
      floor = quote(.Call(F$f_w2, w, codes, K)),
      rowsum = quote(rowsum(w * w, codes)),
      fsum = quote(fsum(w * w, f)),
      sum = quote(sum(w))))
    add_row("groupsum", "w2", size, t, "vekra", "floor", c("rowsum", "fsum"), list(n = n, K = K))
    t <- tm(list(
      vekra = quote(.Call(V$Wymean, y, codes, K, v)),
      floor = quote(.Call(F$f_Wymean, y, codes, K, v)),
      rowsum = quote(rowsum(y * g1(v)[codes], codes)),
      fsum = quote(fsum(y, f, w = g1(v)[codes])),
      sum = quote(sum(y))))
    add_row("groupsum", "Wymean", size, t, "vekra", "floor", c("rowsum", "fsum"), list(n = n, K = K))
    with_ave <- n < 1e7   # ave() at n = 1e7 alone would take most of the run
    t <- tm(c(list(
      vekra = quote(.C(V$ymean1, y, K, codes, n, sizes, double(K), double(n))),
      floor = quote(.C(F$f_ymean1, y, K, codes, n, sizes, double(K), double(n))),
      rowsum = quote({ m <- rowsum(y, codes, reorder = TRUE)[, 1] / sizes[sizes > 0]
                       y - m[match(codes, sort(unique(codes)))] }),
      fmean_fwithin = quote(list(fmean(y, f), fwithin(y, f))),
      noop = quote(.C(F$noop_C, y, K, codes, n, sizes, double(K), double(n))),
      sum = quote(sum(y))),
      if (with_ave) list(ave = quote(y - ave(y, codes)))))
    add_row("means", "ymean1", size, t, "vekra", "floor",
            c("rowsum", "fmean_fwithin", if (with_ave) "ave"), list(n = n, K = K))
    t <- tm(list(
      vekra = quote(.Call(V$Yresid, y, b, codes)),
      floor = quote(.Call(F$f_Yresid, y, b, codes)),
      R_index = quote(y - b[codes]),
      TRA = quote(TRA(y, b, "-", f)),
      sum = quote(sum(y))))
    add_row("means", "Yresid", size, t, "vekra", "floor", c("R_index", "TRA"), list(n = n, K = K))
    t <- tm(c(list(
      vekra = quote(.Call(V$Wyresid, y, codes, K, w)),
      floor = quote(.Call(F$f_Wyresid, y, codes, K, w)),
      fwithin = quote(sqrt(w) * fwithin(y, f, w = w)),
      sum = quote(sum(y))),
      if (with_ave) list(ave = quote({ s <- sqrt(w)
        s * y - (ave(y * w, codes, FUN = sum) / ave(w, codes, FUN = sum)) * s }))))
    add_row("means", "Wyresid", size, t, "vekra", "floor", c("fwithin", if (with_ave) "ave"),
            list(n = n, K = K))
  }
}

## ------------------------------------------------------ sum() reference
sumref <- NULL
if (!quick) local({
  n <- 1e7L; K <- 1000L
  y <- rnorm(n); codes <- sample.int(K, n, TRUE); sizes <- tabulate(codes, K)
  m <- double(K); res <- double(n)
  t <- tm(list(
    sum = quote(sum(y)),
    sumweight = quote(.Call(V$sumweight, y, codes, K)),
    bmean_C = quote(.C(V$bmean, y, n, 1L, codes, sizes, K, double(K), double(n))),
    bmean_inplace = quote(inplace(VA$bmean, list(y, n, 1L, codes, sizes, K, m, res)))))
  cat(sprintf("n = 1e7, K = 1e3: sum %.3g s; sumweight/sum %.2f; bmean(.C, p = 1)/sum %.2f; bmean in place/sum %.2f\n",
              t[["sum"]], t[["sumweight"]] / t[["sum"]], t[["bmean_C"]] / t[["sum"]],
              t[["bmean_inplace"]] / t[["sum"]]))
  sumref <<- t
})

## ---------------------------------------------------------- column blocks
blocks <- if (quick) list(c(1e4, 10), c(2e4, 100)) else
  list(c(2e5, 100), c(1e6, 100))   # the sizes that the targets name
Kb <- 1000L
for (np in blocks) {
  n <- as.integer(np[1]); p <- as.integer(np[2]); K <- Kb
  Y <- matrix(rnorm(n * p), n)
  codes <- sample.int(K, n, TRUE); f <- factor(codes, levels = seq_len(K))
  sizes <- tabulate(codes, K); w <- rexp(n); v <- rexp(K); m <- as.integer(round(n / K))
  B <- matrix(rnorm(K * p), K)
  M <- double(K * p); R <- double(n * p); WS <- double(K)
  size <- sprintf("n=%.0e p=%d K=%d", n, p, K)
  dims <- list(n = n, p = p, K = K)
  # rowsum's peers take seconds a call at n = 1e6, p = 100; collapse is the
  # faster peer at every size measured, so only it is timed there
  drop_exprs <- if (n >= 1e6) "rowsum" else character()
  # bmean
  t <- tm(list(
    vekra = quote(.C(V$bmean, Y, n, p, codes, sizes, K, double(K * p), double(n * p))),
    floor = quote(.C(F$f_bmean_col, Y, n, p, codes, sizes, K, double(K * p), double(n * p))),
    row = quote(.C(F$f_bmean_row, Y, n, p, codes, sizes, K, double(K * p), double(n * p))),
    noop = quote(.C(F$noop_C, Y, n, p, codes, sizes, K, double(K * p), double(n * p))),
    k_vekra = quote(inplace(VA$bmean, list(Y, n, p, codes, sizes, K, M, R))),
    k_floor = quote(inplace(addr(F$f_bmean_col), list(Y, n, p, codes, sizes, K, M, R))),
    k_row = quote(inplace(addr(F$f_bmean_row), list(Y, n, p, codes, sizes, K, M, R))),
    rowsum = quote({ G <- rowsum(Y, codes) / sizes; list(G, Y - G[codes, ]) }),
    collapse = quote(list(fmean(Y, f), fwithin(Y, f))),
    sum = quote(sum(Y))))
  add_row("block", "bmean", size, t, "vekra", "floor", c("rowsum", "collapse"), c(dims, list(block = TRUE)))
  # Wbmean
  t <- tm(list(
    vekra = quote(.C(V$Wbmean, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))),
    floor = quote(.C(F$f_Wbmean_col, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))),
    row = quote(.C(F$f_Wbmean_row, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))),
    noop = quote(.C(F$noop_C, Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))),
    k_vekra = quote(inplace(VA$Wbmean, list(Y, n, p, codes, w, K, WS, M, R))),
    k_floor = quote(inplace(addr(F$f_Wbmean_col), list(Y, n, p, codes, w, K, WS, M, R))),
    k_row = quote(inplace(addr(F$f_Wbmean_row), list(Y, n, p, codes, w, K, WS, M, R))),
    rowsum = quote({ ws <- rowsum(w, codes); G <- rowsum(Y * w, codes) / c(ws)
                     list(ws, G, (Y - G[codes, ]) * sqrt(w)) }),
    collapse = quote(list(fsum(w, f), fmean(Y, f, w), fwithin(Y, f, w) * sqrt(w))),
    sum = quote(sum(Y))))
  add_row("block", "Wbmean", size, t, "vekra", "floor", c("rowsum", "collapse"), c(dims, list(block = TRUE)))
  # Anovabmean
  t <- tm(list(
    vekra = quote(.C(V$Anovabmean, Y, n, p, codes, K, m, double(K * p), double(n * p))),
    floor = quote(.C(F$f_Anovabmean_col, Y, n, p, codes, K, m, double(K * p), double(n * p))),
    row = quote(.C(F$f_Anovabmean_row, Y, n, p, codes, K, m, double(K * p), double(n * p))),
    noop = quote(.C(F$noop_C, Y, n, p, codes, K, m, double(K * p), double(n * p))),
    k_vekra = quote(inplace(VA$Anovabmean, list(Y, n, p, codes, K, m, M, R))),
    k_floor = quote(inplace(addr(F$f_Anovabmean_col), list(Y, n, p, codes, K, m, M, R))),
    k_row = quote(inplace(addr(F$f_Anovabmean_row), list(Y, n, p, codes, K, m, M, R))),
    rowsum = quote({ E <- rowsum(Y, codes) / m - rep(colSums(Y) / (K * m), each = K)
                     E[1, ] <- -colSums(E[-1, , drop = FALSE]); list(E, Y - E[codes, ]) }),
    collapse = quote({ E <- fsum(Y, f) / m - rep(fsum(Y) / (K * m), each = K)
                       E[1, ] <- -fsum(E[-1, , drop = FALSE]); list(E, TRA(Y, E, "-", f)) }),
    sum = quote(sum(Y))))
  add_row("block", "Anovabmean", size, t, "vekra", "floor", c("rowsum", "collapse"), c(dims, list(block = TRUE)))
  # UAnovabmean
  g0 <- function(v) { g <- 1 / v; g[v == 0] <- 0; g }
  t <- tm(list(
    vekra = quote(.C(V$UAnovabmean, Y, n, p, codes, K, v, double(K * p))),
    floor = quote(.C(F$f_UAnovabmean_col, Y, n, p, codes, K, v, double(K * p))),
    row = quote(.C(F$f_UAnovabmean_row, Y, n, p, codes, K, v, double(K * p))),
    noop = quote(.C(F$noop_C, Y, n, p, codes, K, v, double(K * p))),
    k_vekra = quote(inplace(VA$UAnovabmean, list(Y, n, p, codes, K, v, M))),
    k_floor = quote(inplace(addr(F$f_UAnovabmean_col), list(Y, n, p, codes, K, v, M))),
    k_row = quote(inplace(addr(F$f_UAnovabmean_row), list(Y, n, p, codes, K, v, M))),
    rowsum = quote({ g <- g0(v); Yg <- Y * g[codes]; E <- rowsum(Yg, codes) -
                       outer(g, colSums(Yg)) / sum(g)
                     E[1, ] <- -colSums(E[-1, , drop = FALSE]); E }),
    collapse = quote({ g <- g0(v); E <- fsum(Y, f, w = g[codes]) -
                         outer(g, fsum(Y, w = g[codes])) / sum(g)
                       E[1, ] <- -fsum(E[-1, , drop = FALSE]); E }),
    sum = quote(sum(Y))))
  add_row("block", "UAnovabmean", size, t, "vekra", "floor", c("rowsum", "collapse"), c(dims, list(block = TRUE)))
  # Bresid (.Call: no copies, so the in-place columns are the calls themselves)
  t <- tm(list(
    vekra = quote(.Call(V$Bresid, Y, B, codes)),
    floor = quote(.Call(F$f_Bresid_col, Y, B, codes)),
    row = quote(.Call(F$f_Bresid_row, Y, B, codes)),
    R_index = quote(Y - B[codes, ]),
    TRA = quote(TRA(Y, B, "-", f)),
    sum = quote(sum(Y))))
  t[c("noop", "k_vekra", "k_floor", "k_row")] <- c(NA, t[["vekra"]], t[["floor"]], t[["row"]])
  add_row("block", "Bresid", size, t, "vekra", "floor", c("R_index", "TRA"), c(dims, list(block = TRUE)))
  rm(Y, M, R); invisible(gc())
}
drop_exprs <- character()

## ------------------------------------------------------------------ robust
for (n in (if (quick) c(1e3, 1e5) else c(1e3, 1e5, 1e7))) {
  n <- as.integer(n)
  r <- rnorm(n) * 2; x <- r / 1.3
  size <- sprintf("n=%.0e", n)
  t <- tm(list(
    vekra = quote(.Call(V$HuberWeight, x)),
    floor = quote(.Call(F$f_HuberWeight, x)),
    psi.huber = quote(MASS::psi.huber(x, k = 2.5)),
    R_vec = quote(pmin(1, 2.5 / abs(x))),
    sum = quote(sum(x))))
  add_row("robust", "HuberWeight", size, t, "vekra", "floor", c("psi.huber", "R_vec"), list(n = n))
  t <- tm(list(
    vekra = quote(.Call(V$TukeyWeight, r, 1.3, 4.685)),
    floor = quote(.Call(F$f_TukeyWeight, r, 1.3, 4.685)),
    psi.bisquare = quote(MASS::psi.bisquare(r / 1.3, c = 4.685)),
    R_vec = quote({ u <- r / (1.3 * 4.685); (abs(u) < 1) * (1 - u * u)^2 }),
    sum = quote(sum(r))))
  add_row("robust", "TukeyWeight", size, t, "vekra", "floor", c("psi.bisquare", "R_vec"), list(n = n))
  t <- tm(list(
    vekra = quote(.C(V$Huber, r, double(n), n, 1.3, 1.5)),
    floor = quote(.C(F$f_Huber, r, double(n), n, 1.3, 1.5)),
    psi.huber = quote(MASS::psi.huber(r / 1.3, k = 1.5)),
    R_vec = quote(pmin(1, 1.5 / abs(r / 1.3))),
    noop = quote(.C(F$noop_C, r, double(n), n, 1.3, 1.5)),
    sum = quote(sum(r))))
  add_row("robust", "Huber", size, t, "vekra", "floor", c("psi.huber", "R_vec"), list(n = n))
  t <- tm(list(
    vekra = quote(.Call(V$Robustobj, r, 1.3, 1.5, 1L)),
    floor = quote(.Call(F$f_Robustobj, r, 1.3, 1.5, 1L)),
    R_vec = quote({ x <- r / 1.3; o <- abs(r) > 1.3 * 1.5
                    sqrt(sum(1.5 * abs(x[o]) - 1.5 * 1.5 * 0.5) + sum(x[!o]^2 * 0.5)) }),
    sum = quote(sum(r))))
  add_row("robust", "Robustobj(1)", size, t, "vekra", "floor", c("R_vec"), list(n = n))
  t <- tm(list(
    vekra = quote(.Call(V$Robustobj, r, 1.3, 4.685, 2L)),
    floor = quote(.Call(F$f_Robustobj, r, 1.3, 4.685, 2L)),
    R_vec = quote({ u <- r / (4.685 * 1.3); o <- abs(r) > 1.3 * 4.685
                    sqrt(sum(o) + sum((1 - (1 - u[!o]^2)^2)^3)) }),
    sum = quote(sum(r))))
  add_row("robust", "Robustobj(2)", size, t, "vekra", "floor", c("R_vec"), list(n = n))
}

## ------------------------------------------------------ score and Hessian
psifun <- function(z, method) {
  if (method == 1) list(psi = pmax(-2.5, pmin(2.5, z)), dpsi = as.numeric(!(abs(z) > 2.5)))
  else { t <- z / 6; inside <- !(abs(z) > 6); u <- 1 - t * t
         list(psi = z * u * u * inside, dpsi = ((1 - 6 * t * t) + 5 * t^4) * inside) }
}
for (np in (if (quick) list(c(1e3, 20), c(1e5, 20)) else
            list(c(1e3, 20), c(1e5, 20), c(1e6, 5), c(1e6, 20), c(1e6, 50)))) {
  n <- as.integer(np[1]); p <- as.integer(np[2])
  X <- matrix(rnorm(n * p), n); w <- rexp(n); r <- rnorm(n) * 2
  size <- sprintf("n=%.0e p=%d", n, p)
  # the cell-by-cell floors of HessianR take 10-40 s a call at p = 50 (4 of
  # the 17 minutes of a full run); the target there is crossprod
  drop_exprs <- if (p >= 50) "floor_R" else character()
  t <- tm(list(
    vekra = quote(.Call(V$Hessian, X, w, r)),
    floor = quote(.Call(F$f_Hessian, X, w, r)),
    crossprod = quote(crossprod(X, (r * r * w) * X)),
    sum = quote(sum(X))))
  add_row("varmodel", "Hessian", size, t, "vekra", "floor", "crossprod", list(n = n))
  t <- tm(list(
    vekra = quote(.Call(V$HessianR, X, w, r, 1L)),
    floor_R = quote(.Call(F$f_HessianR, X, w, r, 1L)),
    crossprod = quote({ z <- r * sqrt(w); q <- psifun(z, 1); crossprod(X, (q$dpsi * z * z + q$psi * z) * X) }),
    sum = quote(sum(X))))
  names(t)[names(t) == "floor_R"] <- "floor"
  add_row("varmodel", "HessianR(1)", size, t, "vekra", "floor", "crossprod", list(n = n))
  t <- tm(list(
    vekra = quote(.Call(V$HessianR, X, w, r, 2L)),
    floor_R = quote(.Call(F$f_HessianR, X, w, r, 2L)),
    crossprod = quote({ z <- r * sqrt(w); q <- psifun(z, 2); crossprod(X, (q$dpsi * z * z + q$psi * z) * X) }),
    sum = quote(sum(X))))
  names(t)[names(t) == "floor_R"] <- "floor"
  add_row("varmodel", "HessianR(2)", size, t, "vekra", "floor", "crossprod", list(n = n))
  drop_exprs <- character()
  t <- tm(list(
    vekra = quote(.Call(V$score, X, w, r)),
    floor = quote(.Call(F$f_score, X, w, r)),
    crossprod = quote(crossprod(X, r * r * w - 1)),
    sum = quote(sum(X))))
  add_row("varmodel", "score", size, t, "vekra", "floor", "crossprod", list(n = n))
}

## ------------------------------------------------------ per-call cost
callcost <- NULL
local({
  n <- 10L; K <- 3L; w <- rexp(n); codes <- sample.int(K, n, TRUE)
  sym <- getNativeSymbolInfo("sumweight", "vekra")
  t <- tm(list(
    vekra = quote(.Call(V$sumweight, w, codes, K)),
    floor = quote(.Call(F$f_sumweight, w, codes, K)),
    noop = quote(.Call(F$noop_Call, w, codes, K)),
    by_name = quote(.Call("sumweight", w, codes, K, PACKAGE = "vekra")),
    sum = quote(sum(w))))
  add_row("call", "sumweight", "n=10 K=3", t, "vekra", "floor", c("by_name"))
  callcost <<- t
})

## ----------------------------------------------------------------- output
fmt_t <- function(s) ifelse(is.na(s), "", ifelse(s < 1e-3, sprintf("%.1f us", s * 1e6),
                     ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s))))
out <- c("# vekra benchmarks", "",
  sprintf("Generated by `Rscript bench/run.R%s` on %s.", if (quick) " --quick" else "", format(Sys.time(), "%Y-%m-%d")),
  sprintf("Machine: %d cores, %s, BLAS %s; single-threaded peers (collapse nthreads = 1).",
          parallel::detectCores(), R.version.string, basename(extSoftVersion()[["BLAS"]])),
  "Times are medians over interleaved rounds (every call of a row once per round, the order",
  "rotated between rounds, fast calls in byte-compiled batches). `floor` is the same passes as a plain C loop (bench/floor.c),",
  "called the same way (.C or .Call through a symbol resolved once); `sum` is `sum()` over the",
  "main input vector; `best peer` is the fastest established R way measured for that row.", "")
main <- Filter(function(r) !isTRUE(r$block), rows)
out <- c(out, "## Grouped, element-wise, variance-model and call-cost rows", "",
  "| family | entry | size | vekra | floor | best peer | peer time | sum() | vekra/peer | vekra/floor |",
  "|---|---|---|---|---|---|---|---|---|---|")
for (r in main) out <- c(out, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |",
  r$section, r$entry, r$size, fmt_t(r$vekra), fmt_t(r$floor), r$peer, fmt_t(r$peer_t),
  fmt_t(r$sum), r$vekra / r$peer_t, r$vekra / r$floor))
blk <- Filter(function(r) isTRUE(r$block), rows)
out <- c(out, "", "## Column blocks (K = 1000)", "",
  "`.C` columns include R's copies of every argument; `noop` is a .C routine that does nothing",
  "with the same arguments; `net` = call minus noop. `in place` runs the same routine on",
  "preallocated R vectors without .C (bench/floor.c `run_inplace`). `col` is the plain",
  "column-wise C loop, `row` the literal row-by-row traversal. Bresid is a .Call: no copies.", "",
  "| entry | size | vekra .C | noop .C | vekra net | col net | row net | vekra in place | col in place | row in place | best peer | peer time | vekra/peer | .C vekra/col | net vekra/col | in place vekra/col | in place row/vekra |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for (r in blk) {
  a <- r$all; nt <- function(x) if (is.na(a[["noop"]])) NA else a[[x]] - a[["noop"]]
  out <- c(out, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |",
    r$entry, r$size, fmt_t(a[["vekra"]]), fmt_t(a[["noop"]]), fmt_t(nt("vekra")), fmt_t(nt("floor")),
    fmt_t(nt("row")), fmt_t(a[["k_vekra"]]), fmt_t(a[["k_floor"]]), fmt_t(a[["k_row"]]), r$peer,
    fmt_t(r$peer_t), a[["vekra"]] / r$peer_t, a[["vekra"]] / a[["floor"]], nt("vekra") / nt("floor"),
    a[["k_vekra"]] / a[["k_floor"]], a[["k_row"]] / a[["k_vekra"]]))
}
noop_rows <- Filter(function(r) !is.na(r$all[["noop"]]) && !isTRUE(r$block), rows)
if (length(noop_rows)) {
  out <- c(out, "", "## Cost of the .C interface for the .C rows above", "",
    "`noop .C` is a routine that does nothing, called with the same arguments: R's copies alone.", "",
    "| entry | size | vekra .C | floor .C | noop .C | vekra net | floor net | best peer |", "|---|---|---|---|---|---|---|---|")
  for (r in noop_rows) { a <- r$all
    out <- c(out, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s %s |", r$entry, r$size, fmt_t(a[["vekra"]]),
      fmt_t(a[["floor"]]), fmt_t(a[["noop"]]), fmt_t(a[["vekra"]] - a[["noop"]]),
      fmt_t(a[["floor"]] - a[["noop"]]), r$peer, fmt_t(r$peer_t))) }
}
if (!is.null(callcost)) out <- c(out, "", "## Per-call cost, 10 elements", "",
  sprintf("vekra `sumweight` through the symbol resolved at load: %s; the same loop in the floor library through a symbol resolved once: %s; a .Call that does nothing, resolved once: %s; vekra by name with `PACKAGE =`: %s.",
    fmt_t(callcost[["vekra"]]), fmt_t(callcost[["floor"]]), fmt_t(callcost[["noop"]]), fmt_t(callcost[["by_name"]])))
if (!is.null(sumref)) out <- c(out, "", "## Against sum() at n = 1e7 (K = 1000, one run)", "",
  sprintf("sum(): %s; sumweight: %s (%.2f x sum); bmean .C on the 1e7 x 1 block: %s (%.2f x sum); bmean in place: %s (%.2f x sum).",
          fmt_t(sumref[["sum"]]), fmt_t(sumref[["sumweight"]]), sumref[["sumweight"]] / sumref[["sum"]],
          fmt_t(sumref[["bmean_C"]]), sumref[["bmean_C"]] / sumref[["sum"]],
          fmt_t(sumref[["bmean_inplace"]]), sumref[["bmean_inplace"]] / sumref[["sum"]]))
writeLines(out, "bench/results.md")

gs <- Filter(function(r) r$section == "groupsum" && r$entry == "sumweight", rows)
png("bench/groupsums.png", width = 1200, height = 420, res = 100)
op <- par(mfrow = c(1, length(Ks)), mar = c(4.5, 4.5, 3, 1))
cols <- c(vekra = "black", floor = "grey50", fsum = "blue", rowsum = "red", sum = "darkgreen")
for (K in Ks) {
  sel <- Filter(function(r) r$K == K, gs)
  nn <- vapply(sel, function(r) r$n, 1)
  tt <- sapply(names(cols), function(k) vapply(sel, function(r) r$all[[k]], 1))
  tt <- matrix(tt, ncol = length(cols), dimnames = list(NULL, names(cols)))
  matplot(nn, tt, log = "xy", type = "b", pch = 19, lty = 1, col = cols,
          xlab = "n", ylab = "median time (s)", main = sprintf("group sums, K = %d", K))
  legend("topleft", legend = c("vekra sumweight", "C floor", "collapse::fsum", "rowsum", "sum()"),
         col = cols, lty = 1, pch = 19, bty = "n", cex = 0.8)
}
par(op); invisible(dev.off())
cat("wrote bench/results.md and bench/groupsums.png\n")
