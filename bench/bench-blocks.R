# A file larger than one block: the many-response fit of an HDF5 matrix of
# `features` x 48 samples (4 groups of 12), read by blocks, measured each in
# a fresh R process: its peak resident memory (VmHWM) above what the process
# held before the fit, against one block plus the results; its time
# serially and with BiocParallel SnowParam workers, with R's default vector
# heap and with R_VSIZE=1G (inherited by the workers), with and without XDR
# for what the workers send back, and the time the
# workers and this process spent collecting garbage; and the bits of a
# subset against the fit of the same rows in memory; last, what a message
# of each size costs on a socket cluster.
# The times of the workers are medians of [rounds] rounds (5), each round
# timing one worker and then [workers].
# Usage: R CMD INSTALL . && Rscript bench/bench-blocks.R [features] [workers] [file] [rounds]
# (the file, about features * 384 bytes, is written once and kept).
a <- commandArgs(TRUE)
features <- if (length(a) >= 1L) as.numeric(a[1]) else 1e6
workers <- if (length(a) >= 2L) as.integer(a[2]) else 4L
file <- if (length(a) >= 3L) a[3] else file.path(tempdir(), sprintf("bench-blocks-%g.h5", features))
rounds <- if (length(a) >= 4L) as.integer(a[4]) else 5L

child <- function(code, env = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressMessages({library(vekra); library(HDF5Array); library(BiocParallel)})",
               sprintf("file <- %s; features <- %.0f; workers <- %d", deparse(file), features, workers),
               "g <- factor(rep(c('ctrl', 'a', 'b', 'c'), each = 12))",
               "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
               code), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE, env = env)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop(paste(out, collapse = "\n"))
  out
}

if (!file.exists(file)) {
  cat(sprintf("writing %s (%g x 48) ...\n", file, features))
  child(c("set.seed(48)",
          "sink <- HDF5RealizationSink(c(as.integer(features), 48L), type = 'double', filepath = file, name = 'expr', chunkdim = c(8192L, 48L), level = 0L)",
          "grid <- RegularArrayGrid(dim(sink), c(65536L, 48L))",
          "for (b in seq_along(grid)) {",
          "  vp <- grid[[b]]",
          "  x <- matrix(rnorm(prod(dim(vp))), nrow(vp))",
          "  x[seq_len(max(1, nrow(x) %/% 20)), 13:24] <- x[seq_len(max(1, nrow(x) %/% 20)), 13:24] + 2",
          "  sink <- write_block(sink, vp, x)",
          "}",
          "close(sink)"))
}
cat(sprintf("file: %s, %.0f MB\n", file, file.size(file) / 2^20))

serial <- child(c(
  "H <- HDF5Array(file, 'expr')",
  "invisible(fit_group_effects(H[1:1000, ], g, features = 'rows'))   # load everything once",
  "gc(); before <- hwm()",
  "t <- system.time(fit <- fit_group_effects(H, g, features = 'rows'))[['elapsed']]",
  "peak <- hwm()",
  "block <- DelayedArray::getAutoBlockSize() / 2^20",
  "# the results, each vector once (object.size() counts the shared feature names at every matrix)",
  "res <- (sum(vapply(fit, function(x) { if (is.matrix(x)) dimnames(x) <- NULL else names(x) <- NULL; as.numeric(object.size(x)) }, 0)) + as.numeric(object.size(names(fit$p.value)))) / 2^20",
  "cat(sprintf('RESULT serial %.2f s; peak RSS above the start %.0f MB; one block %.0f MB; results %.0f MB; (peak - results) / block %.2f; peak / (1.5 block + results) %.2f; discoveries (BH < 0.05) %d\\n',",
  "            t, peak - before, block, res, (peak - before - res) / block, (peak - before) / (1.5 * block + res), sum(p.adjust(fit$p.value, 'BH') < 0.05)))",
  "sub <- 1:20000",
  "mem <- fit_group_effects(as.matrix(H[sub, ]), g, features = 'rows')",
  "same <- all(vapply(c('effects', 'se', 'df', 'means', 'grand_mean', 'F', 'df2', 'p.value'), function(f) {",
  "  a <- fit[[f]]; b <- mem[[f]]; if (is.matrix(a)) identical(unname(a[, sub]), unname(b)) else identical(unname(a[sub]), unname(b)) }, NA))",
  "cat(sprintf('RESULT bits of the first 20000 features identical to the fit in memory: %s\\n', same))"))
cat(grep("^RESULT", serial, value = TRUE), sep = "\n")

timing <- c(
  "H <- HDF5Array(file, 'expr'); rounds <- as.integer(Sys.getenv('BLOCKS_ROUNDS'))",
  "# seconds of the fit, and of garbage collection here and in the workers",
  "time_with <- function(bp) {",
  "  fit_group_effects(H[1:1000, ], g, features = 'rows', BPPARAM = bp)   # the workers load their packages",
  "  wgc <- function() sum(unlist(bplapply(seq_len(bpnworkers(bp)), function(i) { Sys.sleep(0.2); gc.time()[1] }, BPPARAM = bp)))",
  "  # each timed fit starts from a collected heap, so that the garbage of the",
  "  # run before (its 450 MB of results) is not collected inside this one",
  "  invisible(gc()); w0 <- wgc(); m0 <- gc.time()[1]",
  "  t <- system.time(fit_group_effects(H, g, features = 'rows', BPPARAM = bp, block_size = 2^25), gcFirst = FALSE)[['elapsed']]",
  "  c(t, gc.time()[1] - m0, wgc() - w0)",
  "}",
  "# a started SnowParam; without XDR, a socket cluster of parallel's made into one",
  "snow <- function(n) if (xdr) bpstart(SnowParam(n)) else as(parallel::makePSOCKcluster(n, useXDR = FALSE), 'SnowParam')",
  "halt <- function(bp) if (xdr) bpstop(bp) else parallel::stopCluster(bpbackend(bp))",
  "# rounds, each timing one worker and then the others; medians",
  "one <- snow(1L); many <- snow(workers)",
  "runs <- lapply(seq_len(rounds), function(r) rbind(time_with(one), time_with(many)))",
  "halt(one); halt(many)",
  "t1 <- apply(sapply(runs, function(x) x[1, ]), 1, median); tn <- apply(sapply(runs, function(x) x[2, ]), 1, median)",
  "ratios <- sapply(runs, function(x) x[1, 1] / x[2, 1])",
  "invisible(gc()); ts <- system.time(fit_group_effects(H, g, features = 'rows', block_size = 2^25), gcFirst = FALSE)[['elapsed']]",
  "cat(sprintf('RESULT %s, 32 MB blocks, medians of %d rounds: serial %.2f s, SnowParam(1) %.2f s (gc here %.2f s, in the worker %.2f s), SnowParam(%d) %.2f s (gc here %.2f s, in the workers %.2f s): %.2fx one worker (rounds %s); load %s\\n',",
  "            heap, rounds, ts, t1[1], t1[2], t1[3], workers, tn[1], tn[2], tn[3], t1[1] / tn[1],",
  "            paste(sprintf('%.2f', ratios), collapse = ', '), readLines('/proc/loadavg')))")
# R's default vector heap and R_VSIZE=1G, with the workers' results sent in
# XDR (the default of parallel's socket clusters) and, with the larger heap,
# in the machine's own byte order (SnowParam(useXDR = FALSE), for workers on
# machines of one architecture)
for (run in list(c("default", "TRUE"), c("1G", "TRUE"), c("1G", "FALSE"))) {
  out <- child(c(sprintf("heap <- '%s vector heap, useXDR = %s'; xdr <- %s", run[1], run[2], run[2]), timing),
               env = c(if (run[1] != "default") "R_VSIZE=1G", paste0("BLOCKS_ROUNDS=", rounds)))
  cat(grep("^RESULT", out, value = TRUE), sep = "\n")
}

# What four workers cost each other: each of 1 and `workers` workers reads
# and summarizes blocks of the same size (nothing sent back), timed inside
# the workers; the second pass of each (the first warms the workers).
contention <- child(c(
  "H <- HDF5Array(file, 'expr'); per <- ceiling(features / (workers * ceiling(features / (workers * 2^25 / 384))))",
  "starts <- seq(1, features, by = per)",
  "work <- function(s) {",
  "  suppressMessages({library(HDF5Array); library(vekra)}); ns <- asNamespace('vekra')",
  "  H <- HDF5Array(file, 'expr'); idx <- s:min(features, s + per - 1)",
  "  codes <- as.integer(factor(rep(c('ctrl', 'a', 'b', 'c'), each = 12)))",
  "  args <- list(codes = codes, K = 4L, sizes = tabulate(codes), variance = 'reml', robust = 'none', k = 1.5,",
  "               ctl = list(tol = 1e-10, maxit = 200L), rows = TRUE)",
  "  t0 <- proc.time()[[3]]; X <- as.matrix(H[idx, , drop = FALSE]); t1 <- proc.time()[[3]]",
  "  core <- do.call(ns$oneway_core, c(list(X), args)); c(read = t1 - t0, summaries = proc.time()[[3]] - t1)",
  "}",
  "per_block <- function(w) {",
  "  bp <- bpstart(SnowParam(w, exportglobals = FALSE)); on.exit(bpstop(bp))",
  "  environment(work) <- list2env(list(file = file, features = features, per = per), parent = globalenv())",
  "  for (pass in 1:2) r <- bplapply(starts, work, BPPARAM = bp)",
  "  rowMeans(sapply(r, identity))",
  "}",
  "one <- per_block(1L); many <- per_block(workers)",
  "cat(sprintf('RESULT a block of %d features read and summarized by one worker alone: %.3f s + %.3f s; by each of %d at once: %.3f s + %.3f s (%.2fx); load %s\\n',",
  "            per, one[1], one[2], workers, many[1], many[2], sum(many) / sum(one), readLines('/proc/loadavg')))"),
  env = "R_VSIZE=1G")
cat(grep("^RESULT", contention, value = TRUE), sep = "\n")


# What a message costs on a socket cluster here: the round trip of a vector
# of each size to one worker and back, and the same size sent back alone
# (medians of 20). Sizes between a few and a few tens of kilobytes wait on
# the network stack's delayed acknowledgement; every job and result of a
# worker pays such a wait, whatever the package sends.
transport <- child(c(
  "cl <- parallel::makePSOCKcluster(1); echo <- function(v) v",
  "for (size in c(400, 1000, 4000, 1e5, 1e6)) {",
  "  y <- rnorm(size)",
  "  there <- vapply(1:20, function(k) system.time(parallel::clusterCall(cl, echo, y), gcFirst = FALSE)[[3]], 0)",
  "  back <- vapply(1:20, function(k) system.time(parallel::clusterCall(cl, numeric, size), gcFirst = FALSE)[[3]], 0)",
  "  cat(sprintf('RESULT socket message of %.0f bytes: round trip %.1f ms, sent back alone %.1f ms\\n', 8 * size, 1000 * median(there), 1000 * median(back)))",
  "}",
  "parallel::stopCluster(cl)"))
cat(grep("^RESULT", transport, value = TRUE), sep = "\n")
