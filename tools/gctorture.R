# One representative call of every entry point under gctorture(TRUE), which
# collects garbage at every allocation, so that an object used before it is
# protected is freed (and overwritten) under the routine's feet. Each result
# must equal, bit for bit, the result of the same call without torture, and
# nothing may print "stack imbalance". A few calls that fail a check after
# the result was allocated are tortured too (the error must still come out).
# Usage (from the repository root): Rscript tools/gctorture.R [LIB]
# The calls run in a child R process whose stderr is searched.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[1]) else ""

child <- '
suppressMessages(library(vekra))
set.seed(42)
n <- 60L; K <- 5L; p <- 3L
y <- rnorm(n); w <- rexp(n) + 0.1
codes <- sample.int(K, n, replace = TRUE)
seqcodes <- seq_len(n)            # ALTREP compact sequence: INTEGER() allocates
X <- matrix(rnorm(n * p), n, p)
Y <- matrix(rnorm(n * p), n, p)
B <- matrix(rnorm(K * p), K, p)
v <- rexp(K) + 0.1
m <- K - 1L; q <- 2L
P <- matrix(rnorm(m * q), m, q); Q <- rnorm(m * q)
C <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "vekra")
Call <- function(name, ...) .Call(name, ..., PACKAGE = "vekra")
calls <- list(
  ymean = quote(C("ymean", y, K, codes, n, tabulate(codes, K), double(K))),
  ymean1 = quote(C("ymean1", y, K, codes, n, tabulate(codes, K), double(K), double(n))),
  Huber = quote(C("Huber", y, double(n), n, 1, 1.345)),
  bmean = quote(C("bmean", Y, n, p, codes, tabulate(codes, K), K, double(K * p), double(n * p))),
  Wbmean = quote(C("Wbmean", Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))),
  Anovabmean = quote(C("Anovabmean", Y, n, p, codes, K, 12L, double(K * p), double(n * p))),
  UAnovabmean = quote(C("UAnovabmean", Y, n, p, codes, K, v, double(K * p))),
  sumweight = quote(Call("sumweight", w, codes, K)),
  sumweight_altrep = quote(Call("sumweight", w, seqcodes, n)),
  w2 = quote(Call("w2", y, codes, K)),
  Wymean = quote(Call("Wymean", y, codes, K, v)),
  Yresid = quote(Call("Yresid", y, v, codes)),
  resid = quote(Call("resid", y, codes, v)),
  fittedvalue = quote(Call("fittedvalue", y, v, codes)),
  Wyresid = quote(Call("Wyresid", y, codes, K, w)),
  Wyresid_altrep = quote(Call("Wyresid", y, seqcodes, n, w)),
  Anovamean = quote(Call("Anovamean", y, codes, K, 12L)),
  UAnovamean = quote(Call("UAnovamean", y, v, K, codes)),
  Bresid = quote(Call("Bresid", Y, B, codes)),
  HuberWeight = quote(Call("HuberWeight", y * 3)),
  TukeyWeight = quote(Call("TukeyWeight", y, 1, 4.685)),
  Huberscale = quote(Call("Huberscale", y, p, 1, 1.5)),
  Tukeyscale = quote(Call("Tukeyscale", y, p, 1, 1.548)),
  Robustobj = quote(Call("Robustobj", y, 1, 1.5, 2L)),
  Robustvar = quote(Call("Robustvar", y, p, 1.5, 1, 1L)),
  score = quote(Call("score", X, w, y)),
  Hessian = quote(Call("Hessian", X, w, y)),
  scoreR = quote(Call("scoreR", X, w, y, 2L)),
  HessianR = quote(Call("HessianR", X, w, y, 1L)),
  betavar = quote(Call("betavar", P, Q, v, K)),
  Rbetavar = quote(Call("Rbetavar", P, Q, v[1:m])),
  TSbetavar = quote(Call("TSbetavar", P, Q, v, K))
)
# checks that fail after the result (and, for Wyresid, the scratch) exist
failing <- list(
  sumweight_badcode = quote(Call("sumweight", w, replace(codes, n, K + 1L), K)),
  Wyresid_badcode = quote(Call("Wyresid", y, replace(codes, n, NA), K, w)),
  Bresid_badcode = quote(Call("Bresid", Y, B, replace(codes, 7, 0L))),
  Anovabmean_badcode = quote(C("Anovabmean", Y, n, p, replace(codes, 3, -1L), K, 12L, double(K * p), double(n * p)))
)
bits <- function(x) serialize(x, NULL)
for (nm in names(calls)) {
  plain <- eval(calls[[nm]])
  cat("@@BEGIN", nm, "\\n", file = stderr())
  gctorture(TRUE)
  tortured <- eval(calls[[nm]])
  gctorture(FALSE)
  cat("@@END", nm, "\\n", file = stderr())
  cat(nm, if (identical(bits(plain), bits(tortured))) "same" else "DIFFERENT", "\\n")
}
for (nm in names(failing)) {
  cat("@@BEGIN", nm, "\\n", file = stderr())
  gctorture(TRUE)
  r <- tryCatch(eval(failing[[nm]]), error = function(e) e)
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
out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                stdout = TRUE, stderr = TRUE,
                                env = paste0("R_LIBS=", shQuote(libs))))
status <- attr(out, "status")
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
results <- grep("^@@", out, value = TRUE, invert = TRUE)
cat(results, sep = "\n")
problems <- c(
  if (!is.null(status) && status != 0) sprintf("child exited with status %d", status),
  if (!any(out == "@@DONE")) "child did not finish",
  grep("DIFFERENT|NO-ERROR", results, value = TRUE),
  grep("imbalance", out, value = TRUE))
cat(sprintf("gctorture: %d calls checked in %.1f s, %d problems\n",
            sum(grepl(" (same|DIFFERENT|error|NO-ERROR) *$", results)), elapsed,
            length(problems)))
if (length(problems)) cat("  ", problems, sep = "\n  ")
quit(status = if (length(problems)) 1 else 0)
