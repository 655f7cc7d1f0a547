# Installs the package from this checkout into a private library and runs the
# whole test suite against it; the last line printed is "N passed, M failed",
# and the exit status is 1 when any test failed or raised an error.
# Usage (from the repository root): Rscript tools/run-tests.R
# The test files run in VEKRA_TEST_JOBS processes (default 2), each taking
# the next file not yet taken, the slowest known first; their reports are
# printed in the order of the files and their counts added up.
# VEKRA_LIB=<library> tests the package already installed there instead
# (CI passes the one that its other checks use). VEKRA_TEST_SKIP=<regex>
# leaves out the files whose names (without test- and .R) match it.
# VEKRA_TEST_LOGS=1 prints what the test processes wrote outside the
# reports (they are printed anyway when one of them stopped early).
# VEKRA_TEST_TIMES=1 prints the seconds each file took, slowest first.
# NOT_CRAN is "true" unless it is set already.
root <- getwd()
lib <- Sys.getenv("VEKRA_LIB")
if (!nzchar(lib)) {
  lib <- file.path(tempdir(), "vekra-lib")
  dir.create(lib, showWarnings = FALSE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib), "."))
  if (status != 0) stop("R CMD INSTALL failed")
}
lib <- normalizePath(lib)
if (!dir.exists(file.path(lib, "vekra"))) stop("vekra is not installed in ", lib)
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")  # the cluster tests run

files <- list.files(file.path(root, "tests", "testthat"), "^test-.*\\.R$")
skip <- Sys.getenv("VEKRA_TEST_SKIP")
if (nzchar(skip)) files <- files[!grepl(sprintf("^test-(%s)\\.R$", skip), files)]
# seconds per file measured on one core (tools/test-times.txt); files not
# listed there (new ones) go first, as they may be slow
times_file <- file.path(root, "tools", "test-times.txt")
times <- if (file.exists(times_file)) {
  utils::read.table(times_file, col.names = c("file", "seconds"), stringsAsFactors = FALSE)
} else data.frame(file = character(0), seconds = numeric(0))
known <- times$seconds[match(files, times$file)]
queue <- files[order(!is.na(known), -known)]

jobs <- suppressWarnings(as.integer(Sys.getenv("VEKRA_TEST_JOBS", "2")))
if (is.na(jobs) || jobs < 1) stop("VEKRA_TEST_JOBS must be a positive whole number")
jobs <- min(jobs, length(queue))

work <- tempfile("vekra-tests-")
dir.create(file.path(work, "taken"), recursive = TRUE)
writeLines(queue, file.path(work, "queue"))
# A worker takes a file by creating its directory under taken/ (which fails
# when another worker has taken it), writes its report to <file>.out and its
# counts to <file>.rds.
worker <- '
args <- commandArgs(TRUE)
work <- args[1]
writeLines(as.character(Sys.getpid()), file.path(work, paste0(args[3], ".pid")))
suppressMessages(library(vekra, lib.loc = args[2]))
for (f in readLines(file.path(work, "queue"))) {
  if (!dir.create(file.path(work, "taken", f), showWarnings = FALSE)) next
  reporter <- testthat::SummaryReporter$new(file = file.path(work, paste0(f, ".out")))
  t0 <- proc.time()[["elapsed"]]
  r <- as.data.frame(testthat::test_file(file.path("tests", "testthat", f), package = "vekra",
                                         load_package = "installed", reporter = reporter,
                                         stop_on_failure = FALSE))
  attr(r, "seconds") <- proc.time()[["elapsed"]] - t0
  saveRDS(r, file.path(work, paste0(f, ".rds")))
}
'
writeLines(worker, file.path(work, "worker.R"))
rscript <- file.path(R.home("bin"), "Rscript")
for (i in seq_len(jobs)) {
  system2(rscript, c("--vanilla", shQuote(file.path(work, "worker.R")), shQuote(work), shQuote(lib),
                    sprintf("worker-%d", i)),
          stdout = file.path(work, sprintf("worker-%d.log", i)),
          stderr = file.path(work, sprintf("worker-%d.log", i)), wait = FALSE)
}
# the workers are done when every file has its counts, or when no worker
# is left (one that crashed leaves its file without counts)
pid_files <- file.path(work, sprintf("worker-%d.pid", seq_len(jobs)))
t0 <- Sys.time()
while (!all(file.exists(pid_files)) && difftime(Sys.time(), t0, units = "secs") < 120)
  Sys.sleep(0.1)
pids <- vapply(pid_files, function(p) if (file.exists(p)) as.integer(readLines(p)) else NA_integer_, 1L)
workers_alive <- function() any(vapply(pids[!is.na(pids)], function(p) isTRUE(tools::pskill(p, 0L)), TRUE))
repeat {
  done <- file.exists(file.path(work, paste0(queue, ".rds")))
  if (all(done) || !workers_alive()) break
  Sys.sleep(0.2)
}

passed <- 0
failed <- 0
seconds <- setNames(rep(NA_real_, length(queue)), queue)
for (f in sort(queue)) {
  out <- file.path(work, paste0(f, ".out"))
  if (file.exists(out)) cat(readLines(out, warn = FALSE), sep = "\n")
  rds <- file.path(work, paste0(f, ".rds"))
  if (file.exists(rds)) {
    r <- readRDS(rds)
    if (!is.null(attr(r, "seconds"))) seconds[[f]] <- attr(r, "seconds")
    passed <- passed + sum(r$passed)
    failed <- failed + sum(r$failed) + sum(r$error)
  } else {
    cat(sprintf("%s: the test process stopped before the file was done\n", f))
    failed <- failed + 1
  }
}
if (Sys.getenv("VEKRA_TEST_LOGS") == "1" || !all(file.exists(file.path(work, paste0(queue, ".rds"))))) {
  for (log in list.files(work, "^worker-.*\\.log$", full.names = TRUE)) {
    cat("==", basename(log), "\n")
    lines <- readLines(log, warn = FALSE)
    cat(if (Sys.getenv("VEKRA_TEST_LOGS") == "1") lines else utils::tail(lines, 40), sep = "\n")
  }
}
if (Sys.getenv("VEKRA_TEST_TIMES") == "1") {
  seconds <- sort(seconds[!is.na(seconds)], decreasing = TRUE)
  cat("seconds per file, slowest first:",
      paste(sprintf("%s %.1f", sub("^test-(.*)\\.R$", "\\1", names(seconds)), seconds), collapse = ", "),
      "\n")
}
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
