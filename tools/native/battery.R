# Calls every entry point of the table (tests/testthat/helper-calls.R) on
# seeded random inputs, signed zeros, NaN, Inf, subnormals and the robust
# thresholds mixed in, and prints one MD5 of all the result bytes. Two builds
# of the library give the same line exactly when they agree bit for bit,
# counting every NaN as one value: the sign and payload of a NaN depend on
# which operand the compiler puts first when both are NaN, and IEEE
# arithmetic leaves them open.
# Usage (from the repository root): Rscript tools/native/battery.R [library path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressMessages(library(vekra))
source("tests/testthat/helper-calls.R")
set.seed(20261222)
special <- c(0, 1 / -Inf, NaN, Inf, -Inf, 2.5, -2.5, 6, 1e-310)
data_roles <- c("y", "obs", "grp", "bK", "X", "Ymat", "Bmat", "P", "Cin")
# About one element in 20 of every data argument becomes a special value.
mix_special <- function(x) {
  i <- which(stats::runif(length(x)) < 0.05)
  x[i] <- sample(special, length(i), replace = TRUE)
  x
}
entries <- Filter(function(e) e$iface != "R", entry_table)
results <- list()
for (rep in 1:60) {
  # every fifth round more than 1024 groups, every twentieth more than 4096
  sizes <- list(n = sample(c(0L, 1L, 7L, 100L, 1000L), 1),
                K = if (rep %% 20 == 0) 5000L else if (rep %% 5 == 0) sample(1020:1500, 1)
                    else sample(1:12, 1),
                p = sample(0:6, 1))
  results[[rep]] <- lapply(entries, function(e) {
    case <- e$gen(sizes)
    # (doubles only: an integer argument such as the sizes stays integer)
    for (i in which(case$roles %in% data_roles & vapply(case$args, is.double, TRUE))) {
      case$args[[i]][] <- mix_special(case$args[[i]])
    }
    invoke_entry(c(list(name = e$name, iface = e$iface), case))
  })
}
canonical <- function(x) {
  if (is.list(x)) return(lapply(x, canonical))
  if (is.double(x)) x[is.na(x)] <- NaN
  x
}
bytes <- serialize(canonical(results), NULL, xdr = TRUE)
file <- tempfile()
writeBin(bytes, file)
cat(unname(tools::md5sum(file)), "\n")
