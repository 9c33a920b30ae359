#!/bin/sh
# The polling loop a board integrator would write instead of the daemon, as
# the benchmark's baseline: it does a nominal tick's job (voltage, record
# line, both degrees) and sleeps the normal period, or the trigger period
# while the voltage is off 0.75 V.
#
#   shell_loop.sh BOARD_DIR RECORD_FILE NORMAL_PERIOD TRIGGER_PERIOD
board=$1
record=$2
normal=$3
trigger=$4

while :; do
    read -r microvolts <"$board/pmic_microvolts"
    echo "Get PMIC Voltage is $microvolts."
    if [ "$microvolts" = 750000 ]; then
        echo "[$(date '+%Y-%m-%d %H:%M:%S')][Info]: AP Aging Degree is: 100%; CP Aging Degree is: 100%. AP compensate voltage is 0.500000mv." >>"$record"
        read -r ap <"$board/ap_aging_degree"
        echo "APAgingDegree:$ap"
        read -r cp <"$board/cp_aging_degree"
        echo "CPAgingDegree:$cp"
        sleep "$normal"
    else
        sleep "$trigger"
    fi
done
