# Bar chart of whole-process time as a ratio to the static no-op.
# gnuplot -e "data='ratios.tsv'; set output 'chart.svg'" ratios.gp
set terminal svg size 800,440 dynamic font "sans,12" background rgb "white"
set title "Whole-process time, ratio to a static no-op (median of paired runs)"
set style data histograms
set style histogram clustered gap 0.6
set style fill solid 0.85 border -1
set boxwidth 0.7
set yrange [0:*]
set ylabel "x no-op"
set grid ytics
set xtics rotate by -30 left nomirror
set key off
plot data using 2:xtic(1) linecolor rgb "#3b6ea8", \
     '' using 0:2:(sprintf("%.2fx", $2)) with labels offset 0,0.8
