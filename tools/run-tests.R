# Installs the package from this checkout into a private library and runs the
# whole test suite against it; the last line printed is "N passed, M failed".
# Usage (from the repository root): Rscript tools/run-tests.R
lib <- file.path(tempdir(), "vekra-lib")
dir.create(lib, showWarnings = FALSE)
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib), "."))
if (status != 0) stop("R CMD INSTALL failed")
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"), NOT_CRAN = "true")  # the cluster tests run here
library(vekra, lib.loc = lib)
results <- testthat::test_dir("tests/testthat", package = "vekra",
                              load_package = "installed", reporter = "summary",
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", sum(df$passed), failed))
quit(status = if (failed > 0) 1 else 0)
