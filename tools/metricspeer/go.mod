module metricspeer

go 1.19
