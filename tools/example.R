# A one-way layout with a variance per group, small enough to check by eye:
# means 10, 12, 15; variances 1, 1, 4; effects about the precision-weighted
# grand mean (10*3 + 12*3 + 15*0.75) / 6.75 = 11.4444.
library(vekra)
d <- data.frame(y = c(9, 11, 10, 13, 11, 12, 17, 13, 15),
                g = rep(c("a", "b", "c"), each = 3))
fit <- fit_group_effects(y ~ g, data = d)
print(summary(fit), digits = 4)
print(confint(fit), digits = 4)
