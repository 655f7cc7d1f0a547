# Robust many-response one-way fits: fit_group_effects(Y, g, robust = "huber")
# and robust = "biweight" at 2,000 and 20,000 features x 60 samples in K = 4
# groups of 15, for this checkout and (optionally) an earlier commit, against
# an R loop of MASS::hubers() and robustbase::lmrob(y ~ 1) over the same cells
# (2,000 features only). Every call runs in its own R process, so that two
# versions of vekra can be timed in one run; times are elapsed seconds of one
# call (the median of 3 for calls under 20 s).
# Usage (from the repository root):
#   Rscript bench/bench-robust-many.R [--before=<git ref>] [--append]
#   --before builds that commit into a temporary library and times it too;
#   --append adds the tables to bench/results.md under a new heading;
#   --quick runs 200 and 2,000 features instead (a check of the script).
# Set VEKRA_LIB to a library that holds this checkout's vekra; otherwise it is
# installed from this checkout into a temporary library.
args <- commandArgs(trailingOnly = TRUE)
sizes <- if ("--quick" %in% args) c(200L, 2000L) else c(2000L, 20000L)
before_ref <- sub("^--before=", "", grep("^--before=", args, value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
install_into <- function(src, lib) {
  dir.create(lib, showWarnings = FALSE)
  if (system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(src)),
              stdout = FALSE, stderr = FALSE) != 0) stop("R CMD INSTALL failed for ", src)
  lib
}
lib_after <- Sys.getenv("VEKRA_LIB")
if (!nzchar(lib_after)) lib_after <- install_into(".", file.path(tempdir(), "lib-after"))
lib_before <- NULL
if (length(before_ref)) {
  src <- file.path(tempdir(), "before-src")
  dir.create(src)
  if (system(sprintf("git archive %s | tar -x -C %s", shQuote(before_ref), shQuote(src))) != 0) {
    stop("git archive failed for ", before_ref)
  }
  lib_before <- install_into(src, file.path(tempdir(), "lib-before"))
}

# The child: builds the data, times the call, saves the locations and scales.
child <- file.path(tempdir(), "child.R")
writeLines(c(
  'a <- commandArgs(TRUE); lib <- a[1]; what <- a[2]; p <- as.integer(a[3]); out <- a[4]',
  'make_data <- function(p) {',
  '  set.seed(2027)',
  '  g <- factor(rep(c("a", "b", "c", "d"), each = 15))',
  '  Y <- matrix(rnorm(60 * p), 60, p) + c(0, 0.5, -0.3, 1)[g]',
  '  bad <- sample(length(Y), round(0.05 * length(Y)))         # 5% outliers',
  '  Y[bad] <- Y[bad] + sample(c(-1, 1), length(bad), TRUE) * runif(length(bad), 6, 20)',
  '  list(Y = Y, g = g)',
  '}',
  'd <- make_data(p)',
  'cells <- function(f) {',
  '  loc <- sc <- matrix(NA_real_, 4, p)',
  '  for (j in seq_len(p)) for (e in 1:4) {',
  '    r <- f(d$Y[d$g == levels(d$g)[e], j])',
  '    loc[e, j] <- r[1]; sc[e, j] <- r[2]',
  '  }',
  '  list(means = loc, scale = sc)',
  '}',
  'run <- switch(what,',
  '  huber = function() { f <- vekra::fit_group_effects(d$Y, d$g, robust = "huber"); list(means = unname(f$means), scale = unname(sqrt(f$sigma2))) },',
  '  biweight = function() { f <- vekra::fit_group_effects(d$Y, d$g, robust = "biweight"); list(means = unname(f$means), scale = unname(sqrt(f$sigma2))) },',
  '  hubers = function() cells(function(y) { h <- MASS::hubers(y, k = 1.5); c(h$mu, h$s) }),',
  '  lmrob = function() cells(function(y) { m <- suppressWarnings(robustbase::lmrob(y ~ 1)); c(coef(m)[[1]], m$scale) }),',
  '  hubers_tight = function() {',
  '    # MASS::hubers with its cap of 30 steps lifted, run to its fixed point',
  '    h <- MASS::hubers',
  '    body(h) <- parse(text = sub("1:30", "1:1000000", paste(deparse(body(MASS::hubers)), collapse = "\\n"), fixed = TRUE))[[1]]',
  '    cells(function(y) { f <- h(y, k = 1.5, tol = 1e-14); c(f$mu, f$s) }) },',
  '  lmrob_tight = function() cells(function(y) {',
  '    ctl <- robustbase::lmrob.control(refine.tol = 1e-13, rel.tol = 1e-13, scale.tol = 1e-14,',
  '                                     k.max = 5000, max.it = 5000, maxit.scale = 5000)',
  '    m <- suppressWarnings(robustbase::lmrob(y ~ 1, control = ctl)); c(coef(m)[[1]], m$scale) }))',
  'if (nzchar(lib) && lib != "-") { .libPaths(c(lib, .libPaths())); suppressMessages(library(vekra, lib.loc = lib)) }',
  'invisible(suppressMessages({ loadNamespace("MASS"); loadNamespace("robustbase") }))',
  'times <- numeric(0)',
  'repeat {',
  '  gc(FALSE)',
  '  times <- c(times, system.time(res <- suppressWarnings(run()))[["elapsed"]])',
  '  if (length(times) >= 3L || sum(times) > 20) break',
  '}',
  'res$time <- median(times)',
  'saveRDS(res, out)'
), child)

time_child <- function(lib, what, p) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c("--vanilla", shQuote(child), shQuote(lib %||% "-"), what, p, shQuote(out)))
  if (status != 0) stop("child failed: ", what, " ", p)
  readRDS(out)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

runs <- list()
for (p in sizes) {
  for (what in c("huber", "biweight")) {
    key <- paste(what, p)
    runs[[paste("after", key)]] <- time_child(lib_after, what, p)
    if (!is.null(lib_before)) runs[[paste("before", key)]] <- time_child(lib_before, what, p)
    if (p == sizes[1]) {
      peer <- c(huber = "hubers", biweight = "lmrob")[[what]]
      runs[[paste(peer, key)]] <- time_child(NULL, peer, p)
      runs[[paste(peer, "tight", key)]] <- time_child(NULL, paste0(peer, "_tight"), p)
    }
    cat(sprintf("done: %s\n", key))
  }
}

fmt <- function(t) if (is.null(t)) "" else sprintf("%.3g", t)
rows <- character(0)
for (p in sizes) for (what in c("huber", "biweight")) {
  key <- paste(what, p)
  peer <- c(huber = "MASS::hubers", biweight = "robustbase::lmrob")[[what]]
  peer_run <- runs[[paste(c(huber = "hubers", biweight = "lmrob")[[what]], key)]]
  after <- runs[[paste("after", key)]]$time
  before <- runs[[paste("before", key)]]$time
  rows <- c(rows, sprintf("| %s | %d | %s | %s | %s | %s | %s | %s |", what, p, fmt(before), fmt(after),
                          if (is.null(before)) "" else sprintf("%.1f", before / after),
                          if (is.null(peer_run)) "" else peer, fmt(peer_run$time),
                          if (is.null(peer_run)) "" else sprintf("%.1f", peer_run$time / after)))
}
# Agreement at the smaller size: largest |location difference| / scale and
# |scale ratio - 1| over its cells, and the number of cells where
# either exceeds 1e-6, against the peers run to convergence and at their
# defaults, and against the earlier commit.
agree <- function(a, b) {
  dl <- abs(a$means - b$means) / b$scale
  ds <- abs(a$scale / b$scale - 1)
  sprintf("%.1e | %.1e | %d", max(dl), max(ds), sum(pmax(dl, ds) > 1e-6))
}
arows <- character(0)
for (what in c("huber", "biweight")) {
  key <- paste(what, sizes[1])
  peer <- c(huber = "hubers", biweight = "lmrob")[[what]]
  a <- runs[[paste("after", key)]]
  tight <- c(huber = "hubers without its 30-step cap, tol = 1e-14",
             biweight = "lmrob, tolerances 1e-13 / 1e-14")[[what]]
  arows <- c(arows, sprintf("| %s | %s | %s |", what, tight, agree(a, runs[[paste(peer, "tight", key)]])),
             sprintf("| %s | %s, defaults | %s |", what, peer, agree(a, runs[[paste(peer, key)]])))
  if (!is.null(lib_before)) {
    arows <- c(arows, sprintf("| %s | vekra %s | %s |", what, before_ref, agree(a, runs[[paste("before", key)]])))
  }
}
machine <- sprintf("%s, %d cores", R.version.string, parallel::detectCores())
text <- c(
  "## Robust many-response fits: fit_group_effects(Y, g, robust = \"huber\" or \"biweight\")",
  "",
  sprintf("Generated by `Rscript bench/bench-robust-many.R%s` on %s; %s.",
          if (length(before_ref)) sprintf(" --before=%s", before_ref) else "", format(Sys.Date()), machine),
  "60 samples in 4 groups of 15, N(0, 1) plus group shifts, 5% of the values moved by 6-20;",
  "elapsed seconds of one call in a fresh R process (the median of 3 for calls under 20 s).",
  "`before` is the commit named, which fits cell by cell in an R loop; the peers are the same",
  "R loop over the cells calling MASS::hubers(y, k = 1.5) or robustbase::lmrob(y ~ 1) at their defaults.",
  "",
  "| robust | features | before (s) | after (s) | before / after | peer | peer (s) | peer / after |",
  "|---|---|---|---|---|---|---|---|",
  rows,
  "",
  sprintf("Agreement at %d features (%d cells): the largest |location - reference| / reference scale,",
          sizes[1], 4L * sizes[1]),
  "the largest |scale / reference scale - 1|, and the number of cells where either exceeds 1e-6.",
  "",
  "| robust | reference | location | scale | cells > 1e-6 |",
  "|---|---|---|---|---|",
  arows
)
cat(text, sep = "\n")
if ("--append" %in% args) cat(c("", text), file = "bench/results.md", sep = "\n", append = TRUE)
