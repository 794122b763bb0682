# The plot of bench/run: throughput (left) and p99 latency (right) of the hub and nginx.
#   gnuplot -e "data='plot.dat'; out='throughput.png'" throughput.gp
set terminal pngcairo size 1200,520 font "sans,11"
set output out
set multiplot layout 1,2 title "Hub vs nginx on loopback, 50 connections (median of alternating runs)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0

set title "Throughput (HTTPS: requests/s; WebSocket: round trips/s)"
plot data using 2:xtic(1) title "hub" linecolor rgb "#1f77b4", \
     '' using 3 title "nginx" linecolor rgb "#ff7f0e", \
     '' using ($0 - 0.15):2:(sprintf("%.0f", $2)) with labels offset 0,0.8 font ",9" notitle, \
     '' using ($0 + 0.15):3:(sprintf("%.0f", $3)) with labels offset 0,0.8 font ",9" notitle

set title "HTTPS latency p99 (ms)"
plot data every ::0::1 using 4:xtic(1) title "hub" linecolor rgb "#1f77b4", \
     '' every ::0::1 using 5 title "nginx" linecolor rgb "#ff7f0e", \
     '' every ::0::1 using ($0 - 0.15):4:(sprintf("%.1f", $4)) with labels offset 0,0.8 font ",9" notitle, \
     '' every ::0::1 using ($0 + 0.15):5:(sprintf("%.1f", $5)) with labels offset 0,0.8 font ",9" notitle
unset multiplot
