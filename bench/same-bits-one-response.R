# Whether two builds of the package give the same one-response fits, bit for
# bit: fit_group_effects(y, g) over a grid of inputs (2 to 10^5 groups;
# groups as factors, labels, codes and doubles, with unused levels, gaps,
# negative codes, names, contrasts, missing values; extreme scales) and
# options (ML, the precision centre, robust fits, every standard na.action),
# each build in its own R process. Errors count as results (their messages).
#   Rscript bench/same-bits-one-response.R OLD_LIB NEW_LIB
grid_cases <- function() {
  set.seed(20261225)
  cases <- list()
  for (K in c(2L, 3L, 10L, 57L, 1000L, 20000L)) for (kind in c("factor", "character", "numeric", "unused")) {
    n <- sample(2:6, K, replace = TRUE)
    g <- rep(seq_len(K), n)
    g <- g[sample.int(length(g))]
    y <- rnorm(length(g), mean = g / 7, sd = 1 + (g %% 3))
    gg <- switch(kind, factor = factor(g), character = sprintf("L%05d", g), numeric = g * 3 - 10,
                 unused = factor(g, levels = c(0L, seq_len(K), K + 5L)))
    cases[[length(cases) + 1L]] <- list(y = y, g = gg)
  }
  y <- c(1e-200, 3e-200, 2e-200, 7e-200, 5e-200, 1e-200); cases[[length(cases) + 1L]] <- list(y = y, g = c(1, 1, 1, 2, 2, 2))
  y <- c(1e200, 3e200, 2e200, 7e200, 5e200, 1e200); cases[[length(cases) + 1L]] <- list(y = y, g = c("b", "b", "a", "a", "b", "a"))
  y <- c(1, NA, 3, 4, 5, 2, 8, 1); cases[[length(cases) + 1L]] <- list(y = y, g = c(1, 1, 1, 2, 2, 2, NA, 2))
  y <- c(1, 2, 3, 4, 5, 2, 8, 1); cases[[length(cases) + 1L]] <- list(y = y, g = factor(c("x", "x", "y", "y", "z", "z", "z", "x")))
  set.seed(7)
  g <- sample(rep(1:6, 4)); y <- rnorm(24, g); gf <- factor(letters[g], levels = c("z", letters[1:7]))
  yn <- y; names(yn) <- paste0("o", 1:24); yna <- y; yna[c(3, 9)] <- NA; gna <- gf; gna[c(5, 9)] <- NA
  gc <- gf; contrasts(gc) <- contr.sum(8)
  more <- list(list(y = yn, g = g), list(y = y, g = structure(g, names = names(yn))),
               list(y = y, g = factor(letters[g], ordered = TRUE)), list(y = yna, g = gna),
               list(y = yna, g = letters[g]), list(y = as.integer(round(10 * y)), g = as.integer(g)),
               list(y = y, g = gc), list(y = yna, g = factor(g)), list(y = y, g = -g),
               list(y = y, g = c("b", "\u00e9", "a", "B", "A", "_")[g]))
  more <- c(more, list(list(y = c(1, 1, 1, 2, 3, 4), g = c(1, 1, 1, 2, 2, 2)), list(y = c(1, 2, 1, 2, Inf, 4), g = c(1, 1, 1, 2, 2, 2)),
               list(y = c(1, 2, 1, 2, 3, 4), g = factor(c(1, 1, 1, 2, 2, 2), levels = c(2, 1))), list(y = c(1, 2, 1, 2, 3, 4), g = c(1, 1, 1, 1, 2, 2) * 1e15)))
  more <- c(more, list(list(y = y, g = as.integer(g * 3L)), list(y = y, g = g + 5000L), list(y = y, g = g * 2), list(y = y, g = g + 0.0),
               list(y = y, g = as.integer(g)), list(y = y, g = c(7L, 1L, 3L, 9L, 2L, 8L)[g]), list(y = y, g = c(7, 1, 3, 9, 2, -8)[g])))
  cases <- c(cases, more)
  K <- 1e5; g <- sample(rep_len(1:K, 10 * K)); cases[[length(cases) + 1L]] <- list(y = rnorm(10 * K), g = factor(g))
  cases
}
opts <- list(list(), list(variance = "ml"), list(center = "precision"), list(center = "precision", B = 0L),
             list(robust = "huber"), list(robust = "biweight"), list(na.action = na.exclude), list(na.action = "na.fail"), list(na.action = function(x) na.omit(x)))
run_grid <- function(lib) {
  library(vekra, lib.loc = lib)
  cases <- grid_cases()
  out <- list()
  for (i in seq_along(cases)) for (j in seq_along(opts)) {
    if (j %in% c(5L, 6L, 3L) && length(cases[[i]]$y) > 5000) next
    r <- tryCatch(do.call(fit_group_effects, c(list(cases[[i]]$y, cases[[i]]$g), opts[[j]])),
                  error = function(e) conditionMessage(e))
    if (is.list(r)) r$call <- NULL
    out[[sprintf("%d-%d", i, j)]] <- r
  }
  out
}

args <- commandArgs(TRUE)
if (length(args) == 2L) {
  files <- vapply(args, function(lib) {
    out <- tempfile(fileext = ".rds")
    code <- sprintf("source(%s); saveRDS(suppressWarnings(run_grid(%s)), %s)",
                    deparse(normalizePath("bench/same-bits-one-response.R")), deparse(lib), deparse(out))
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)))
    if (status != 0) stop("the grid failed with the library ", lib)
    out
  }, "")
  old <- readRDS(files[[1L]])
  new <- readRDS(files[[2L]])
  same <- identical(names(old), names(new)) && all(mapply(identical, old, new))
  cat(sprintf("%d fits: %s\n", length(old), if (same) "the same bits" else
              paste("differ at", paste(names(old)[!mapply(identical, old, new)], collapse = " "))))
}
