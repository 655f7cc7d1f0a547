# Fuzz driver: calls every entry point of the library, directly through .C and
# .Call (and the exported R functions), with arguments generated from the table
# of tests/testthat/helper-calls.R, valid and broken by fuzz-breakers.R, each
# batch in a child R process.
#
# A call fails when it crashes its child, hangs past the timeout, leaves
# "stack imbalance" on stderr, returns a value where the input breaks a rule
# the library checks (a bad group code, a short vector, a wrong kind, an
# empty scalar, a negative count), raises an error on valid input, or returns
# a value of the wrong shape.
#
# Usage (from the repository root; the package must be installed in LIB):
#   Rscript tools/native/fuzz.R [--calls=30000] [--seed=1] [--batch=1000] [--jobs=8]
#                             [--lib=LIB] [--timeout=120] [--mem-mb=6144] [--out=DIR]
#                             [--preload=SO]
# Every call is generated in this process from the seed before any child
# runs, so a run is reproducible; a failing call is saved as an .rds file in
# DIR with the command that replays it.
#   Short run for CI:  the defaults, 30000 calls (about 20 s with 8 jobs here,
#                      under a minute in the sanitizer build)
#   Long run:          --calls=100000 (about 70 s with 8 jobs)
#   Self-test:         --calls=500 --selftest=1 --timeout=10 (must report exactly
#                      the planted crash, hang and imbalance)
# --mem-mb=0 removes the memory limit of the children (for sanitizer builds,
# which reserve a large address space; ASAN_OPTIONS then bounds allocations).
# --preload=SO is preloaded into the children only (a sanitizer runtime),
# so that the calls are generated at full speed. --jobs defaults to the
# cores this process may run on, at most 8.

opt <- list(calls = 30000, seed = 1, batch = 1000, jobs = min(8, length(parallel::mcaffinity())),
            lib = "", timeout = 120, `mem-mb` = 6144, out = "", `valid-share` = 0.35, selftest = 0,
            preload = "")
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z-]+)=(.*)$", a))[[1]]
  if (length(kv) != 3 || !(kv[2] %in% names(opt))) stop("unknown argument: ", a)
  opt[[kv[2]]] <- if (is.numeric(opt[[kv[2]]])) as.numeric(kv[3]) else kv[3]
}
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
table_file <- normalizePath(file.path(here, "..", "..", "tests", "testthat", "helper-calls.R"))
source(table_file)
source(file.path(here, "fuzz-breakers.R"))
if (!nzchar(opt$out)) {
  opt$out <- file.path(Sys.getenv("TMPDIR", "/tmp"),
                       sprintf("vekra-fuzz-seed%d-%d", as.integer(opt$seed), Sys.getpid()))
}
dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)
lib_paths <- c(if (nzchar(opt$lib)) normalizePath(opt$lib), .libPaths())

# ---------------------------------------------------------------------------
# Generate every call first, from the seed alone.

set.seed(opt$seed)
gen_call <- function() {
  e <- entry_table[[sample.int(length(entry_table), 1)]]
  case <- suppressWarnings(e$gen(fz_sizes()))
  planned <- list(name = e$name, iface = e$iface, args = case$args, kind = "valid",
               expect = "value")
  if (stats::runif(1) >= opt$`valid-share`) {
    for (try in 1:6) {
      b <- fz_breakers[[sample.int(length(fz_breakers), 1)]]
      broken <- suppressWarnings(b(case, e$iface))
      if (!is.null(broken)) {
        planned$args <- broken$case$args
        planned$kind <- broken$kind
        # the R functions coerce and check on their own terms: only a
        # crash, a hang or an imbalance is a failure there, unless the
        # breaker says what they must do
        planned$expect <- if (e$iface != "R") broken$expect else if (is.null(broken$expect_r)) "any" else broken$expect_r
        break
      }
    }
  }
  planned
}
t0 <- Sys.time()
specs <- replicate(opt$calls, gen_call(), simplify = FALSE)
# --selftest=1: plant a crash, a hang and R's imbalance message among the
# calls; the run must report exactly those three (use a short --timeout)
if (opt$selftest) {
  planted <- lapply(c("crash", "hang", "imbalance"), function(nm)
    list(name = nm, iface = "self", args = list(), kind = "self-test", expect = "value"))
  at <- sort(sample.int(length(specs), 3))
  for (j in 3:1) specs <- append(specs, planted[j], at[j])
}
batches <- split(seq_along(specs), ceiling(seq_along(specs) / opt$batch))

# ---------------------------------------------------------------------------
# Run one batch, restarting the child after a crash or a hang at the call
# after the one that ended it. Returns a data frame: index, outcome, detail.

rscript <- file.path(R.home("bin"), "Rscript")
run_batch <- function(b) {
  idx <- batches[[b]]
  bfile <- file.path(opt$out, sprintf("batch-%04d.rds", b))
  saveRDS(specs[idx], bfile)
  res_file <- file.path(opt$out, sprintf("batch-%04d.tsv", b))
  err_file <- file.path(opt$out, sprintf("batch-%04d.err", b))
  unlink(c(res_file, err_file))
  first <- 1L
  extra <- list()
  imbalanced <- integer(0)
  while (first <= length(idx)) {
    limit <- if (opt$`mem-mb` > 0) sprintf("ulimit -v %d; ", as.integer(opt$`mem-mb` * 1024)) else ""
    cmd <- sprintf("%sexec timeout -s KILL %d %s --vanilla %s %s %s %d %s 2>%s", limit,
                   as.integer(opt$timeout), shQuote(rscript),
                   shQuote(file.path(here, "fuzz-child.R")), shQuote(bfile), shQuote(res_file),
                   first, shQuote(table_file), shQuote(paste0(err_file, ".part")))
    status <- system2("bash", c("-c", shQuote(cmd)), stdout = FALSE,
                      env = c(paste0("R_LIBS=", shQuote(paste(lib_paths, collapse = ":"))),
                              if (nzchar(opt$preload)) paste0("LD_PRELOAD=", shQuote(opt$preload))))
    err <- readLines(paste0(err_file, ".part"), warn = FALSE)
    cat(err, file = err_file, sep = "\n", append = TRUE)
    # stack imbalance: the message lies between the BEGIN and END of its call
    cur <- NA_integer_
    for (line in err) {
      m <- regmatches(line, regexec("^@@(BEGIN|END) ([0-9]+)", line))[[1]]
      if (length(m) == 3) {
        cur <- if (m[2] == "BEGIN") as.integer(m[3]) else NA_integer_
      } else if (grepl("stack imbalance", line, fixed = TRUE)) {
        imbalanced <- c(imbalanced, if (is.na(cur)) 0L else cur)
      }
    }
    begun <- as.integer(sub("^@@BEGIN ([0-9]+).*", "\\1", grep("^@@BEGIN", err, value = TRUE)))
    ended <- as.integer(sub("^@@END ([0-9]+).*", "\\1", grep("^@@END", err, value = TRUE)))
    open <- setdiff(begun, ended)
    if (status == 0 && length(open) == 0) break
    # the child died: the call it had begun and not ended is the culprit
    last <- if (length(open)) max(open) else if (length(begun)) max(begun) + 1L else first
    what <- if (status == 137) "hang (timeout)" else sprintf("crash (exit status %d)", status)
    tail_lines <- utils::tail(grep("^@@", err, value = TRUE, invert = TRUE), 8)
    extra[[length(extra) + 1]] <- data.frame(
      i = last, outcome = what, detail = paste(tail_lines, collapse = " | "))
    first <- last + 1L
  }
  res <- if (file.exists(res_file) && file.size(res_file) > 0) {
    utils::read.delim(res_file, header = FALSE, col.names = c("i", "outcome", "detail"),
                      quote = "", colClasses = c("integer", "character", "character"),
                      na.strings = character(0))
  } else data.frame(i = integer(0), outcome = character(0), detail = character(0))
  res <- rbind(res, do.call(rbind, extra))
  if (length(imbalanced)) {
    res <- rbind(res, data.frame(i = imbalanced, outcome = "stack imbalance",
                                 detail = "R printed 'stack imbalance' during this call"))
  }
  res$global <- ifelse(res$i >= 1, idx[pmax(res$i, 1L)], NA_integer_)
  unlink(paste0(err_file, ".part"))
  res
}

all_res <- parallel::mclapply(seq_along(batches), run_batch, mc.cores = opt$jobs,
                              mc.preschedule = FALSE)
bad_batch <- vapply(all_res, inherits, NA, "try-error")
if (any(bad_batch)) stop("a batch runner failed: ", all_res[bad_batch][[1]])
res <- do.call(rbind, all_res)

# ---------------------------------------------------------------------------
# Judge each call and report.

kind <- vapply(specs, `[[`, "", "kind")
expect <- vapply(specs, `[[`, "", "expect")
name <- vapply(specs, function(s) paste0(s$iface, " ", s$name), "")
res$kind <- kind[res$global]
res$expect <- expect[res$global]
res$call <- name[res$global]
fatal <- res$outcome %in% c("stack imbalance") | grepl("^(crash|hang)", res$outcome)
wrong <- (res$outcome == "value" & res$expect == "error") |
  (res$outcome == "error" & res$expect == "value") | res$outcome == "bad-value"
res$failure <- fatal | wrong
reason <- ifelse(fatal, res$outcome,
          ifelse(res$outcome == "value" & res$expect == "error", "undetected broken input",
          ifelse(res$outcome == "error" & res$expect == "value", "error on valid input",
                 res$outcome)))
res$reason <- reason

done <- unique(res$global[res$outcome %in% c("value", "error", "bad-value")])
skipped <- sum(res$outcome == "skipped")
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
cat(sprintf("vekra fuzz: seed %d, %d calls generated, %d calls completed, %d batches, %.1f s\n",
            as.integer(opt$seed), length(specs), length(done), length(batches), elapsed))
cat(sprintf("entry points and R functions covered: %d (%d calls skipped: R function not exported)\n",
            length(unique(name[res$global[res$outcome != "skipped"]])), skipped))
ran <- setdiff(seq_along(specs), res$global[res$outcome == "skipped"])
cat("inputs by kind (calls made; of which raised an R error):\n")
by_kind <- table(kind[ran])
for (k in names(by_kind)) {
  errs <- sum(res$outcome == "error" & res$kind == k)
  cat(sprintf("  %-28s %7d  %7d\n", k, by_kind[[k]], errs))
}
cat(sprintf("calls made: %d; broken inputs among them: %d\n", length(ran),
            sum(kind[ran] != "valid" & expect[ran] != "value")))
fails <- res[res$failure, ]
crashes <- sum(grepl("^crash", res$outcome))
hangs <- sum(grepl("^hang", res$outcome))
imb <- sum(res$outcome == "stack imbalance")
cat(sprintf("failures: %d (crashes %d, hangs %d, stack imbalances %d, undetected %d, errors on valid input %d, bad values %d)\n",
            nrow(fails), crashes, hangs, imb,
            sum(fails$reason == "undetected broken input"),
            sum(fails$reason == "error on valid input"), sum(fails$reason == "bad-value")))
if (nrow(fails) > 0) {
  fails <- fails[order(fails$global), ]
  for (r in seq_len(min(nrow(fails), 30))) {
    f <- fails[r, ]
    rds <- file.path(opt$out, sprintf("failure-%06d.rds", f$global))
    saveRDS(specs[[f$global]], rds)
    cat(sprintf("  call %d %s [%s]: %s %s\n    replay: Rscript %s %s\n", f$global, f$call,
                f$kind, f$reason, substr(f$detail, 1, 200),
                file.path(here, "fuzz-replay.R"), rds))
  }
}
if (opt$selftest) {
  self_fail <- fails$call[grepl("^self ", fails$call)]
  ok <- crashes == 1 && hangs == 1 && imb == 1 && nrow(fails) == 3 && length(self_fail) == 3
  cat(sprintf("self-test %s: the planted crash, hang and imbalance %s\n", if (ok) "passed" else "FAILED",
              if (ok) "were reported, and nothing else" else "were not reported as expected"))
  quit(status = if (ok) 0 else 1)
}
quit(status = if (nrow(fails) > 0) 1 else 0)
