# The representative calls of every entry point (the table of
# tests/testthat/helper-calls.R) under gctorture(TRUE), which collects garbage
# at every allocation, so that an object used before it is protected is freed
# (and overwritten) under the routine's feet. Each result must equal, bit for
# bit, the result of the same call without torture, and nothing may print
# "stack imbalance". Freed nodes are reused before the comparison, so that a
# result that still refers to one shows it. The table's failing calls (checks
# that fail after the result was allocated among them) are tortured too: the
# error must still come out.
# Usage (from the repository root): Rscript tools/native/gctorture.R [LIB]
# The calls run in a child R process whose stderr is searched.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[1]) else ""

child <- '
suppressMessages(library(vekra))
source(Sys.getenv("VEKRA_CALLS"))
calls <- representative_calls()
failing <- failing_calls(calls)
bits <- function(x) serialize(x, NULL)
# A node that the routine left unprotected was freed by the tortured
# collection but may still be referenced by the result; R does not scribble
# over freed nodes, so reuse them: allocate and fill vectors of every small
# size (and collect again) before the result is compared.
churn <- function() {
  keep <- vector("list", 4000)
  for (i in seq_along(keep)) keep[[i]] <- rep(-7.25, i %% 130)
  gc(verbose = FALSE)
  for (i in seq_along(keep)) keep[[i]] <- rep(3.5, i %% 130)
  invisible(NULL)
}
# The tortured call comes first, so that it is the one that expands an
# ALTREP argument.
for (nm in names(calls)) {
  cat("@@BEGIN", nm, "\\n", file = stderr())
  gctorture(TRUE)
  tortured <- invoke_entry(calls[[nm]])
  gctorture(FALSE)
  churn()
  cat("@@END", nm, "\\n", file = stderr())
  plain <- invoke_entry(calls[[nm]])
  cat(nm, if (identical(bits(plain), bits(tortured))) "same" else "DIFFERENT", "\\n")
}
for (nm in names(failing)) {
  cat("@@BEGIN", nm, "\\n", file = stderr())
  gctorture(TRUE)
  r <- tryCatch(invoke_entry(failing[[nm]]), error = function(e) e)
  gctorture(FALSE)
  cat("@@END", nm, "\\n", file = stderr())
  cat(nm, if (inherits(r, "error")) "error" else "NO-ERROR", "\\n")
}
cat("@@DONE\\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
t0 <- Sys.time()
libs <- paste(c(if (nzchar(lib)) lib, .libPaths()), collapse = ":")
calls_file <- normalizePath(file.path("tests", "testthat", "helper-calls.R"))
out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                stdout = TRUE, stderr = TRUE,
                                env = c(paste0("R_LIBS=", shQuote(libs)),
                                        paste0("VEKRA_CALLS=", shQuote(calls_file)))))
status <- attr(out, "status")
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
results <- grep("^@@", out, value = TRUE, invert = TRUE)
cat(results, sep = "\n")
problems <- c(
  if (!is.null(status) && status != 0) sprintf("child exited with status %d", status),
  if (!any(out == "@@DONE")) {
    begun <- sub("^@@BEGIN ([^ ]+).*", "\\1", grep("^@@BEGIN", out, value = TRUE))
    sprintf("child did not finish; last call begun: %s", utils::tail(c("none", begun), 1))
  },
  grep("DIFFERENT|NO-ERROR", results, value = TRUE),
  grep("imbalance", out, value = TRUE))
cat(sprintf("gctorture: %d calls checked in %.1f s, %d problems\n",
            sum(grepl(" (same|DIFFERENT|error|NO-ERROR) *$", results)), elapsed,
            length(problems)))
if (length(problems)) cat("  ", problems, sep = "\n  ")
quit(status = if (length(problems)) 1 else 0)
