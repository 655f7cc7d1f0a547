# Many responses at once: the one-way fit of every column (or row) of a
# matrix, with one row per feature in its summary.

#' Methods for one-way fits of many responses
#'
#' `fit_group_effects()` with a matrix response fits every feature (a column,
#' or a row with `features = "rows"`) on its own: each feature's numbers are
#' those of the single-response fit of that feature, bit for bit. The fit
#' holds K x p matrices `effects`, `se`, `df`, `means`, `sigma2`,
#' `var_means` (rows named by group, columns by feature), and per-feature
#' vectors `grand_mean`, `grand_se`, `grand_df` and Welch's test `F`, `df1`,
#' `df2`, `p.value`. A feature with a group of no spread gets `NA`
#' statistics, counted in one warning.
#'
#' `summary()` and `as.data.frame()` give one row per feature: Welch's F,
#' its degrees of freedom, the p-value and the p-value adjusted for multiple
#' testing by [p.adjust()] (`adjust`, default Benjamini--Hochberg), the
#' precision-weighted grand mean and the largest absolute effect;
#' `sort = TRUE` orders the rows by p-value, so that `head()` shows the
#' strongest features. `plot()` draws a histogram of the p-values
#' (`type = "p"`) or a volcano plot of \eqn{-\log_{10} p}{-log10 p} against
#' the largest absolute effect (`type = "volcano"`).
#'
#' @param object,x A fit of many responses from [fit_group_effects()].
#' @param adjust Method of [p.adjust()].
#' @param sort Order the features by p-value.
#' @param row.names,optional Unused, for [as.data.frame()].
#' @param type `"p"` or `"volcano"`.
#' @param digits Digits to print.
#' @param n Rows to print.
#' @param ... Passed to [summary()] by `as.data.frame()`, unused otherwise.
#' @name vekra_groupfits-methods
#' @examples
#' set.seed(1)
#' g <- factor(rep(c("ctrl", "a", "b", "c"), each = 5))
#' expr <- matrix(rnorm(200 * 20), 200, 20, dimnames = list(sprintf("gene%03d", 1:200), NULL))
#' expr[1:10, g == "a"] <- expr[1:10, g == "a"] + 3          # ten genes respond
#' fit <- fit_group_effects(expr, g, features = "rows")
#' head(summary(fit, sort = TRUE))
#' plot(fit)
NULL

#' @rdname vekra_groupfits-methods
#' @export
summary.vekra_groupfits <- function(object, adjust = "BH", sort = FALSE, ...) {
  adjust <- as_choice(adjust, stats::p.adjust.methods, "summary", "adjust")
  out <- data.frame(feature = colnames(object$effects), F = object$F, df1 = object$df1,
                    df2 = object$df2, p.value = object$p.value,
                    p.adjusted = stats::p.adjust(object$p.value, adjust),
                    grand_mean = object$grand_mean,
                    max_abs_effect = apply(abs(object$effects), 2L, max),
                    row.names = NULL, stringsAsFactors = FALSE)
  if (sort) out <- out[order(out$p.value), , drop = FALSE]
  attr(out, "adjust") <- adjust
  class(out) <- c("summary.vekra_groupfits", "data.frame")
  out
}

#' @rdname vekra_groupfits-methods
#' @export
print.summary.vekra_groupfits <- function(x, digits = max(3L, getOption("digits") - 3L), n = 10L, ...) {
  print_feature_table(x, sprintf("Welch tests of equal means for %d features (p-values adjusted by \"%s\")",
                                 nrow(x), attr(x, "adjust")), digits, n)
}

# The first n rows of a per-feature summary under its heading.
print_feature_table <- function(x, heading, digits, n) {
  cat(heading, "\n", sep = "")
  shown <- as.data.frame(utils::head(unclass_summary(x), n))
  print(shown, digits = digits, row.names = FALSE)
  if (nrow(x) > n) cat(sprintf("... %d more features\n", nrow(x) - n))
  invisible(x)
}

unclass_summary <- function(x) {
  class(x) <- "data.frame"
  x
}

#' @rdname vekra_groupfits-methods
#' @export
as.data.frame.vekra_groupfits <- function(x, row.names = NULL, optional = FALSE, ...) {
  unclass_summary(summary(x, ...))
}

#' @rdname vekra_groupfits-methods
#' @export
print.vekra_groupfits <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  p <- ncol(x$effects)
  cat(sprintf("One-way effects with a variance per group (%s) for %d features, %d groups, N = %d\n",
              fit_label(x), p, nrow(x$effects), x$N))
  adj <- stats::p.adjust(x$p.value, "BH")
  cat(sprintf("Welch tests: %d features with BH-adjusted p < 0.05\n", sum(adj < 0.05, na.rm = TRUE)))
  invisible(x)
}

#' @rdname vekra_groupfits-methods
#' @export
coef.vekra_groupfits <- function(object, ...) object$effects

#' @rdname vekra_groupfits-methods
#' @export
nobs.vekra_groupfits <- function(object, ...) object$N

#' @rdname vekra_groupfits-methods
#' @export
plot.vekra_groupfits <- function(x, type = c("p", "volcano"), ...) {
  type <- match.arg(type)
  if (type == "p") {
    graphics::hist(x$p.value, breaks = seq(0, 1, by = 0.05), xlab = "Welch p-value",
                   main = sprintf("%d features", length(x$p.value)), ...)
  } else {
    graphics::plot(apply(abs(x$effects), 2L, max), -log10(x$p.value),
                   xlab = "largest absolute effect", ylab = "-log10(Welch p-value)", ...)
  }
  invisible(x)
}

# The fit of every feature of a matrix in memory, in one native pass (the
# group summaries and the statistics of each feature together): the fields
# of oneway_inference(), with the same bits. The features whose summaries
# lie near the ends of the double range are fitted again through
# oneway_core()'s power-of-two scale. list(bad = c(feature, observation))
# for the first value that is not finite.
many_core <- function(Y, args, center, dims = NULL) {
  rows <- args$rows
  st <- .Call(C_oneway_fit_call, Y, args$codes, args$sizes, rows, args$variance == "ml",
              if (center == "equal") 0L else 1L, dims, threads_in_use())
  if (!is.list(st)) {
    n <- if (rows) ncol(Y) else nrow(Y)
    return(list(bad = c(st %/% n + 1, st %% n + 1)))
  }
  out <- fit_fields(st, center)
  at <- which(st[[19L]])
  if (length(at)) {
    part <- if (rows) Y[at, , drop = FALSE] else Y[, at, drop = FALSE]
    again <- oneway_inference(do.call(oneway_core, c(list(part), args)), args$sizes, center)
    for (nm in names(out)) {
      if (is.matrix(out[[nm]])) out[[nm]][, at] <- again[[nm]] else out[[nm]][at] <- again[[nm]]
    }
  }
  out
}

# The fields of the fit, in oneway_inference()'s order, from the results of
# oneway_fit_call or oneway_parts_call.
fit_fields <- function(st, center) {
  out <- list(effects = st[[1L]], se = st[[2L]], df = st[[3L]], grand_mean = st[[4L]],
              grand_se = st[[5L]], grand_df = st[[6L]])
  if (center == "precision") out$weights_var <- st[[7L]]
  c(out, list(F = st[[8L]], df1 = st[[20L]], df2 = st[[9L]], p.value = st[[10L]],
              means = st[[12L]], sigma2 = st[[15L]], var_means = st[[16L]],
              welch_sigma2 = st[[14L]], welch_var = st[[17L]], rss = st[[13L]],
              iterations = st[[21L]], converged = st[[22L]], status = st[[23L]],
              flat = st[[11L]]))
}
