# The R interface against its kernels and collapse, measured in one run:
# grouped sums and means at n = 1e7 (the checks in the native pass), the
# column-block functions at n = 2e5 and 1e6 (p = 100, K = 1000) on one
# thread, and the same at 1, 2, 4, 8 and 15 threads. Prints markdown tables
# of medians and ratios.
# Usage (from the repository root): Rscript bench/bench-interface.R [--quick]
# The package is installed from this checkout into a temporary library
# (VEKRA_LIB names a library that already holds it); bench/floor.c is built
# for run_inplace(), which calls a .C routine on preallocated vectors.
quick <- "--quick" %in% commandArgs(TRUE)
lib <- Sys.getenv("VEKRA_LIB")
if (!nzchar(lib)) {
  lib <- file.path(tempdir(), "lib")
  dir.create(lib)
  st <- system2(file.path(R.home("bin"), "R"),
                c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib), "."),
                stdout = FALSE, stderr = FALSE)
  if (st != 0) stop("R CMD INSTALL failed")
}
suppressMessages({library(vekra, lib.loc = lib); library(collapse)})
set_collapse(nthreads = 1L)
ns <- asNamespace("vekra")
build <- file.path(tempdir(), "floor")
dir.create(build, showWarnings = FALSE)
invisible(file.copy("bench/floor.c", build, overwrite = TRUE))
old <- setwd(build)
st <- system(paste(shQuote(file.path(R.home("bin"), "R")), "CMD SHLIB -o floor.so floor.c"),
             ignore.stdout = TRUE)
setwd(old)
if (st != 0) stop("R CMD SHLIB bench/floor.c failed")
run_inplace <- getNativeSymbolInfo("run_inplace", dyn.load(file.path(build, "floor.so")))
inplace <- function(name, args) .Call(run_inplace, ns[[paste0("C_", name)]]$address, args)

# Medians over rounds in which every call runs once, the order rotated from
# round to round (so that no call alone pays for R's heap growing), with a
# collection before each call. Seconds.
timed <- function(calls, rounds) {
  times <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) {
    order <- (seq_along(calls) + r - 2L) %% length(calls) + 1L
    for (i in order) {
      gc(FALSE)
      t0 <- bench::hires_time()
      calls[[i]]()
      times[r, i] <- bench::hires_time() - t0
    }
  }
  apply(times, 2L, stats::median)
}
with_threads <- function(n, f) {
  force(n); force(f)
  function() { old <- vekra_threads(n); on.exit(vekra_threads(old)); f() }
}
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("unknown")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
show <- function(x) ifelse(x < 1e-3, sprintf("%.1f us", x * 1e6),
                           ifelse(x < 1, sprintf("%.2f ms", x * 1e3), sprintf("%.2f s", x)))
table_md <- function(df) {
  cat("|", paste(names(df), collapse = " | "), "|\n|", paste(rep("---", ncol(df)), collapse = "|"), "|\n")
  for (i in seq_len(nrow(df))) cat("|", paste(vapply(df[i, ], as.character, ""), collapse = " | "), "|\n")
  cat("\n")
}
cat(sprintf("%s; %d cores; R %s; collapse %s; load average at start: %s\n\n", format(Sys.Date()),
            parallel::detectCores(), getRversion(), packageVersion("collapse"),
            load_average()))

## ------------------------------------------------ grouped sums and means
set.seed(1)
n <- if (quick) 1e6 else 1e7
K <- 1000L
x <- rnorm(n)
g <- sample.int(K, n, TRUE)
gf <- factor(g)
G <- GRP(g)
sizes <- tabulate(g, K)
means <- double(K)
vekra_threads(1L)
t1 <- timed(list(
  sums_factor = function() group_sums(x, gf),
  sums_ngroups = function() group_sums(x, g, ngroups = K),
  sums_largest = function() group_sums(x, g),
  sums_kernel = function() .Call(ns$C_sumweight, x, g, K),
  fsum = function() fsum(x, G),
  means_factor = function() group_means(x, gf),
  means_ngroups = function() group_means(x, g, ngroups = K),
  means_largest = function() group_means(x, g),
  means_kernel = function() inplace("ymean", list(x, K, g, as.integer(n), sizes, means)),
  fmean = function() fmean(x, G)), if (quick) 5L else 15L)
cat(sprintf("### Grouped sums and means, n = %.0e, K = %d, one thread\n\n", n, K))
cat("`kernel`: `sumweight` through its resolved symbol (sizes known, K given) and the",
    "`.C` routine `ymean` run in place on preallocated vectors with the sizes given (no",
    "counting, no copies). `g` is a factor, integer codes with `ngroups`, or integer",
    "codes whose largest value gives K.\n\n")
rows <- lapply(c("factor", "ngroups", "largest"), function(v) {
  s <- t1[[paste0("sums_", v)]]; m <- t1[[paste0("means_", v)]]
  data.frame(g = v, group_sums = show(s), `/ kernel` = sprintf("%.2f", s / t1[["sums_kernel"]]),
             `/ fsum` = sprintf("%.2f", s / t1[["fsum"]]), group_means = show(m),
             `/ kernel ` = sprintf("%.2f", m / t1[["means_kernel"]]),
             `/ fmean` = sprintf("%.2f", m / t1[["fmean"]]), check.names = FALSE)
})
table_md(do.call(rbind, rows))
cat(sprintf("kernels: sumweight %s, ymean in place %s; collapse with a prebuilt GRP: fsum %s, fmean %s\n\n",
            show(t1[["sums_kernel"]]), show(t1[["means_kernel"]]), show(t1[["fsum"]]), show(t1[["fmean"]])))
rm(x, g, gf, G)

## ------------------------------------------------------ column blocks
block_rows <- if (quick) c(2e4, 1e5) else c(2e5, 1e6)
p <- 100L
one <- list()
scaling <- list()
for (nb in block_rows) {
  set.seed(2)
  Y <- matrix(rnorm(nb * p), nb, p)
  g <- sample.int(K, nb, TRUE)
  G <- GRP(g)
  w <- rexp(nb)
  v <- rexp(K)
  sz <- tabulate(g, K)
  nb <- as.integer(nb)
  M <- double(K * p)
  R <- double(nb * p)
  WS <- double(K)
  rounds <- if (quick) 3L else if (nb >= 1e6) 5L else 9L
  # one thread: the R function, the kernel in place on preallocated (touched)
  # output, a fresh result of the same size allocated and touched, collapse
  calls <- list(
    means = function() block_means(Y, g, ngroups = K),
    means_kernel = function() inplace("bmean", list(Y, nb, p, g, sz, K, M, R)),
    means_only = function() block_means(Y, g, ngroups = K, residuals = FALSE),
    fmean = function() fmean(Y, G),
    fmean_fwithin = function() { fmean(Y, G); fwithin(Y, G) },
    weighted = function() weighted_block_means(Y, g, w, ngroups = K),
    weighted_kernel = function() inplace("Wbmean", list(Y, nb, p, g, w, K, WS, M, R)),
    fmean_w = function() { fmean(Y, G, w); fwithin(Y, G, w) },
    effects = function() block_effects(Y, g, ngroups = K, per_group = 200L),
    effects_kernel = function() inplace("Anovabmean", list(Y, nb, p, g, K, 200L, M, R)),
    precision = function() precision_block_effects(Y, g, v),
    precision_kernel = function() inplace("UAnovabmean", list(Y, nb, p, g, K, v, M)),
    touch_block = function() double(nb * p),
    touch_cells = function() double(K * p))
  vekra_threads(1L)
  t2 <- timed(calls, rounds)
  floor_res <- t2[["touch_block"]] + t2[["touch_cells"]]
  add <- function(what, ours, kernel, touch, peer, peer_name) {
    fl <- if (is.na(kernel)) NA else t2[[kernel]] + touch
    data.frame(n = format(nb, big.mark = ","), call = what, time = show(t2[[ours]]),
               `kernel + first touch` = if (is.na(fl)) "" else show(fl),
               `/ floor` = if (is.na(fl)) "" else sprintf("%.2f", t2[[ours]] / fl),
               peer = peer_name, `peer time` = show(t2[[peer]]),
               `/ peer` = sprintf("%.2f", t2[[ours]] / t2[[peer]]), check.names = FALSE)
  }
  one[[length(one) + 1L]] <- rbind(
    add("block_means()", "means", "means_kernel", floor_res, "fmean_fwithin", "fmean + fwithin"),
    add("block_means(residuals = FALSE)", "means_only", NA, 0, "fmean", "fmean"),
    add("weighted_block_means()", "weighted", "weighted_kernel", floor_res,
        "fmean_w", "fmean + fwithin, weighted"),
    add("block_effects()", "effects", "effects_kernel", floor_res, "fmean_fwithin", "fmean + fwithin"),
    add("precision_block_effects()", "precision", "precision_kernel", t2[["touch_cells"]], "fmean", "fmean"))
  # threads
  fs <- list(`block_means()` = function() block_means(Y, g, ngroups = K),
             `block_means(residuals = FALSE)` = function() block_means(Y, g, ngroups = K, residuals = FALSE),
             `precision_block_effects()` = function() precision_block_effects(Y, g, v),
             `block_effects()` = function() block_effects(Y, g, ngroups = K, per_group = 200L),
             `weighted_block_means()` = function() weighted_block_means(Y, g, w, ngroups = K))
  counts <- c(1L, 2L, 4L, 8L, 15L)
  tc <- list()
  for (nm in names(fs)) for (t in counts) tc[[sprintf("%s@%d", nm, t)]] <- with_threads(t, fs[[nm]])
  t3 <- timed(tc, rounds)
  for (nm in names(fs)) {
    base <- t3[[sprintf("%s@1", nm)]]
    speed <- vapply(counts, function(t) base / t3[[sprintf("%s@%d", nm, t)]], 0)
    scaling[[length(scaling) + 1L]] <- data.frame(n = format(nb, big.mark = ","), call = nm,
                                                  `1 thread` = show(base),
                                                  t(setNames(sprintf("%.2fx", speed), paste(counts, "threads"))),
                                                  check.names = FALSE)
  }
  rm(Y, R, G)
  invisible(gc(FALSE))
}
cat(sprintf("### Column blocks, p = %d, K = %d, one thread\n\n", p, K))
cat("`kernel + first touch`: the `.C` routine run in place on preallocated output",
    "(bench/floor.c `run_inplace`), plus allocating and touching fresh vectors the size",
    "of the results (`double(n * p)`, `double(K * p)`); `/ floor` is the R function's",
    "time over that sum. collapse runs on one thread with a prebuilt `GRP`.\n\n")
table_md(do.call(rbind, one))
cat(sprintf("### Column blocks at 1 to 15 threads (speed-up over one thread), p = %d, K = %d\n\n", p, K))
table_md(do.call(rbind, scaling))
cat(sprintf("load average at the end: %s\n", load_average()))
