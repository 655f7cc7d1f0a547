# Speed-up of the threaded routines against the number of threads, measured
# in one run: the information matrices (plain at p = 5, 20, 50 and 200,
# Huber at p = 20 and 50) and the score at p = 5 and 50, all at n = 1e6, and
# the element-wise weights at n = 1e7, through the R
# functions at vekra_threads(t), next to the single-threaded entry point of
# the library on the same inputs. Every thread count of a row is timed once
# per round, in an order rotated between rounds; the table gives medians.
# A probe first times 13 and 15 processes each running the same R loop, to
# show whether all the cores are free (another load on some of them slows the
# highest thread counts, which wait for their slowest thread).
#
# Writes the section "Threads" of bench/results.md (replacing it if present,
# appending otherwise) and bench/threads.png.
# Usage (from the repository root): R CMD INSTALL . && Rscript bench/bench-threads.R [library]
# VEKRA_BENCH_ROUNDS sets the number of rounds (7 by default; the run takes
# about 15 minutes on 15 free cores with 3).
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressMessages(library(vekra))

counts <- c(1L, 2L, 3L, 4L, 7L, 8L, 15L)
rounds <- as.integer(Sys.getenv("VEKRA_BENCH_ROUNDS", "7"))
t_start <- Sys.time()

# --- are the cores free? -------------------------------------------------
busy <- function() { s <- 0; for (i in 1:3e6) s <- s + i; s }
probe <- function(k) system.time(parallel::mclapply(seq_len(k), function(i) busy(), mc.cores = k))[["elapsed"]]
invisible(probe(4L))
probe_s <- c(`1` = probe(1L), `13` = probe(13L), `15` = probe(15L))
# the floating-point throughput of 15 cores at once, in cores (15 if every
# core gives what one alone does), from bench/fp-probe.c: the ceiling of a
# kernel that keeps its core's arithmetic units busy
fp_dir <- tempfile("fp-probe")
dir.create(fp_dir)
invisible(file.copy("bench/fp-probe.c", fp_dir))
fp_built <- system(sprintf("cd %s && %s CMD SHLIB -o fp-probe.so fp-probe.c >/dev/null 2>&1", shQuote(fp_dir),
                           shQuote(file.path(R.home("bin"), "R")))) == 0
fp_cores <- NA_real_
if (fp_built) {
  dyn.load(file.path(fp_dir, "fp-probe.so"))
  fp_run <- function() .C("fp_probe", 25000000L, double(1))
  fp_time <- function(k) system.time(parallel::mclapply(seq_len(k), function(i) fp_run(), mc.cores = k))[["elapsed"]]
  invisible(fp_time(2L))
  fp_cores <- 15 * fp_time(1L) / fp_time(15L)
}

# --- rows ------------------------------------------------------------------
set.seed(1)
rows <- list()
add_row <- function(name, size, fun, entry) rows[[length(rows) + 1L]] <<- list(name = name, size = size, fun = fun, entry = entry)
for (p in c(5L, 20L, 50L, 200L)) {
  n <- 1e6
  X <- matrix(stats::rnorm(n * p), n, p)
  w <- stats::rexp(n)
  r <- stats::rnorm(n)
  local({
    X <- X; w <- w; r <- r
    add_row("variance_information()", sprintf("n = 1e6, p = %d", p),
            function() variance_information(X, w, r),
            function() .Call("Hessian", X, w, r, PACKAGE = "vekra"))
    if (p %in% c(20L, 50L)) {
      add_row("robust_variance_information(, \"huber\")", sprintf("n = 1e6, p = %d", p),
              function() robust_variance_information(X, w, r, "huber"),
              function() .Call("HessianR", X, w, r, 1L, PACKAGE = "vekra"))
    }
    if (p %in% c(5L, 50L)) {
      add_row("variance_score()", sprintf("n = 1e6, p = %d", p),
              function() variance_score(X, w, r),
              function() .Call("score", X, w, r, PACKAGE = "vekra"))
    }
  })
}
x <- stats::rnorm(1e7) * 3
add_row("huber_weights_standardized()", "n = 1e7", function() huber_weights_standardized(x),
        function() .Call("HuberWeight", x, PACKAGE = "vekra"))
add_row("biweight_weights()", "n = 1e7", function() biweight_weights(x, 1, 4.685),
        function() .Call("TukeyWeight", x, 1, 4.685, PACKAGE = "vekra"))
add_row("huber_weights()", "n = 1e7", function() huber_weights(x, 1, 1.345),
        function() .C("Huber", x, double(length(x)), length(x), 1, 1.345, NAOK = TRUE,
                      PACKAGE = "vekra")[[2L]])

# --- timing ----------------------------------------------------------------
old <- getOption("vekra.threads")
used <- vapply(counts, function(t) { vekra_threads(t); vekra_threads() }, 1L)
elapsed <- function(f) { gc(FALSE); system.time(f())[["elapsed"]] }
results <- lapply(rows, function(row) {
  row$fun(); row$entry()  # warm up
  times <- matrix(NA_real_, rounds, length(counts) + 1L)
  for (k in seq_len(rounds)) {
    order <- ((seq_len(length(counts) + 1L) + k - 2L) %% (length(counts) + 1L)) + 1L
    for (j in order) {
      if (j > length(counts)) {
        times[k, j] <- elapsed(row$entry)
      } else {
        vekra_threads(counts[j])
        times[k, j] <- elapsed(row$fun)
      }
    }
  }
  med <- apply(times, 2, stats::median)
  list(name = row$name, size = row$size, entry = med[length(counts) + 1L], time = med[seq_along(counts)])
})
options(vekra.threads = old)

# --- report ----------------------------------------------------------------
ms <- function(s) sprintf("%.0f ms", 1000 * s)
header <- c(
  "## Threads: speed-up of the threaded routines",
  "",
  sprintf("Generated by `Rscript bench/bench-threads.R` on %s (%.0f s); %d cores, %s; thread counts used: %s.",
          format(Sys.Date()), as.numeric(difftime(Sys.time(), t_start, units = "secs")),
          parallel::detectCores(), R.version.string, paste(used, collapse = ", ")),
  sprintf("Load average at the end: %s.", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")),
  sprintf("Cores probe (the same R loop in k processes at once): 1 process %.2f s, 13 processes %.2f s, 15 processes %.2f s%s.",
          probe_s[["1"]], probe_s[["13"]], probe_s[["15"]],
          if (probe_s[["15"]] > 1.2 * probe_s[["13"]]) " -- not every core was free: the 15-thread column waits for threads that share a core" else ""),
  sprintf("Floating-point throughput of 15 processes at once (bench/fp-probe.c), in cores: %.1f, the most that 15 threads of arithmetic-bound work can gain here.", fp_cores),
  sprintf("Medians over %d rounds; each round times every thread count of a row and the entry point once, in rotated order.", rounds),
  "Cells: time (speed-up against the same function at 1 thread). `entry` is the library's single-threaded entry point on the same input",
  "(`Hessian`, `HessianR`, `score`, `HuberWeight`, `TukeyWeight`, `.C(\"Huber\")`); `x entry` is the entry point's time over the time at 15 threads.",
  "")
tab <- c(paste0("| function | size | entry | ", paste(counts, collapse = " | "), " | x entry |"),
         paste0("|", strrep("---|", length(counts) + 4L)))
for (res in results) {
  cells <- sprintf("%s (%.1f)", ms(res$time), res$time[1] / res$time)
  tab <- c(tab, sprintf("| %s | %s | %s | %s | %.1f |", res$name, res$size, ms(res$entry),
                        paste(cells, collapse = " | "), res$entry / res$time[length(counts)]))
}
section <- c(header, tab, "", "![speed-up against threads](threads.png)", "")

png(file.path("bench", "threads.png"), width = 900, height = 560, res = 110)
plot(NULL, xlim = c(1, max(counts)), ylim = c(0, max(counts)), xlab = "threads (vekra_threads())",
     ylab = "speed-up against 1 thread", main = "vekra: threaded routines")
abline(0, 1, lty = 3, col = "grey50")
cols <- grDevices::hcl.colors(length(results), "Dark 3")
for (k in seq_along(results)) {
  lines(counts, results[[k]]$time[1] / results[[k]]$time, type = "b", pch = 19, col = cols[k])
}
legend("topleft", legend = vapply(results, function(r) paste(r$name, r$size), ""), col = cols,
       lty = 1, pch = 19, bty = "n", cex = 0.75)
invisible(dev.off())

out <- file.path("bench", "results.md")
old_lines <- readLines(out, warn = FALSE)
at <- grep("^## Threads: speed-up of the threaded routines", old_lines)
if (length(at)) {
  nxt <- grep("^## ", old_lines)
  nxt <- nxt[nxt > at[1]]
  end <- if (length(nxt)) nxt[1] - 1L else length(old_lines)
  new_lines <- c(old_lines[seq_len(at[1] - 1L)], section,
                 if (end < length(old_lines)) old_lines[(end + 1L):length(old_lines)])
} else {
  new_lines <- c(old_lines, if (nzchar(old_lines[length(old_lines)])) "", section)
}
writeLines(new_lines, out)
cat(section, sep = "\n")
