#' vekra: group effects when every group has its own variance, exact and robust
#'
#' Fits for data whose groups differ in spread, or that hold outliers:
#'
#' * [fit_group_effects()]: the one-way model with a variance per group
#'   (REML or ML; Huber or biweight locations), effects about the mean of
#'   the group means or the precision-weighted mean with intervals that keep
#'   their level when the group means differ, Welch's, the bootstrap and the
#'   Alexander-Govern tests of equal means, [pairwise()] comparisons
#'   (Games-Howell), emmeans support, and a matrix response for screens of
#'   thousands of features (`vignette("one-way")`,
#'   `vignette("many-responses")`);
#' * [fit_hetero_lm()]: a linear model whose log variances follow covariates
#'   or groups, checked against `nlme::gls()` (`vignette("hetero-lm")`);
#' * [fit_variance_model()], [fit_huber_scale()], [fit_biweight_scale()]:
#'   a log-linear model of residual variances, and robust scales.
#'
#' Every fit takes its tolerance, iteration limit and tuning constants one by
#' one or as one [vekra_control()] object (`control =`).
#'
#' Beneath them, R functions over a native library whose results are
#' defined to the last bit (IEEE double arithmetic, no fused multiply-add,
#' every sum in a fixed ascending order):
#'
#' * group summaries: [group_means()], [group_means_residuals()],
#'   [group_sums()], [group_sumsq()], [group_precision_sums()], [group_residuals()],
#'   [group_fitted()], [weighted_group_residuals()];
#' * sum-to-zero effects and column blocks: [group_effects()],
#'   [precision_group_effects()], [block_means()], [weighted_block_means()],
#'   [block_residuals()], [block_effects()], [precision_block_effects()];
#' * robust M-estimation: [huber_weights()], [huber_weights_standardized()],
#'   [biweight_weights()], [huber_scale_step()], [biweight_scale_step()],
#'   [robust_objective()], [m_variance_factor()];
#' * the log-linear variance model: [variance_score()],
#'   [variance_information()], [robust_variance_score()],
#'   [robust_variance_information()];
#' * variances of effect estimates: [effect_variances()],
#'   [row_effect_variances()], [paired_effect_variances()].
#'
#' Group codes are a factor or whole numbers `1..ngroups`; every function
#' checks its arguments before the native call and names itself and the
#' argument in its errors. Degenerate numbers (zero variances, `NaN` data,
#' empty groups) are not errors for the building blocks: they give the IEEE
#' values documented for each function. [vekra_threads()] sets the threads
#' of the routines that split independent work; results are the same bits
#' at every count.
#'
#' @keywords internal
#' @useDynLib vekra, .fixes = "C_", ymean, ymean1, sumweight, w2, Wymean, Yresid, resid, fittedvalue, Wyresid, Anovamean, UAnovamean, bmean, Wbmean, Bresid, Anovabmean, UAnovabmean, Huber, HuberWeight, TukeyWeight, Huberscale, Tukeyscale, Robustobj, Robustvar, score, Hessian, scoreR, HessianR, betavar, Rbetavar, TSbetavar, vekra_max_threads, vekra_init, vekra_thread_room, vekra_threads_in_use, vekra_thread_limit, ymean_call, ymean1_call, sumweight_call, w2_call, Wymean_call, resid_call, fittedvalue_call, Wyresid_call, Anovamean_call, UAnovamean_call, bmean_call, Wbmean_call, Bresid_call, Anovabmean_call, UAnovabmean_call, block_rss_call, bmean_rows_call, block_rss_rows_call, precision_effects_of_means_call, score_call, Hessian_call, scoreR_call, HessianR_call, Huber_call, HuberWeight_call, TukeyWeight_call, betavar_call, TSbetavar_call, oneway_summaries_call, oneway_stats_call, oneway_fit_call, oneway_parts_call, f_upper_tail_call
"_PACKAGE"
